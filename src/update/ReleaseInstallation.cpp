#include "update/ReleaseInstallation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <utility>

#include "platform/Files.h"
#include "update/UpdateError.h"

namespace syncora::update {
namespace {

bool Exists(const QString& path) {
  const QFileInfo info(path);
  return info.exists() || info.isSymLink();
}

void MakeParent(const QString& path) {
  const QString parent = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(parent)) throw UpdateError("cannot create folder " + parent.toStdString());
}

}  // namespace

ReleaseInstallation::ReleaseInstallation(QString programFolder, QString unpackedFolder,
                                         QString backupFolder)
    : programFolder_(std::move(programFolder)),
      unpackedFolder_(std::move(unpackedFolder)),
      backupFolder_(std::move(backupFolder)) {}

void ReleaseInstallation::RefuseReservedNames(const QStringList& relativePaths) {
  static const QStringList reserved = {QStringLiteral("Backup"), QStringLiteral("Log"),
                                       QStringLiteral("UpdateTMP"), QStringLiteral("Syncora.zip")};
  for (const QString& path : relativePaths) {
    const QString first = path.section(QLatin1Char('/'), 0, 0);
    for (const QString& name : reserved)
      if (first.compare(name, Qt::CaseInsensitive) == 0)
        throw ReleaseRefused("o arquivo de atualização traz " + path.toStdString() +
                             ", que é da instalação");
  }
}

void ReleaseInstallation::Replace(const QString& relativePath) {
  const QString installed = programFolder_ + QLatin1Char('/') + relativePath;
  const QString fresh = unpackedFolder_ + QLatin1Char('/') + relativePath;
  const QString backup = backupFolder_ + QLatin1Char('/') + relativePath;

  // The installed file goes to the backup folder; a copy left there by an
  // earlier installation of the same version makes room for it. Nothing is
  // ever replaced by a move: a place that stays occupied stops the step.
  const bool backedUp = Exists(installed);
  if (backedUp) {
    MakeParent(backup);
    if (Exists(backup)) QFile::remove(backup);
    if (!MoveFileNoReplace(installed, backup))
      throw UpdateError("cannot move " + installed.toStdString() + " to the backup folder");
  }
  MakeParent(installed);
  if (!MoveFileNoReplace(fresh, installed)) {
    if (backedUp) MoveFileNoReplace(backup, installed);
    throw UpdateError("cannot move the new " + relativePath.toStdString() + " into place");
  }
  done_.push_back({relativePath, backedUp});
}

QStringList ReleaseInstallation::Undo() {
  QStringList failed;
  while (!done_.empty()) {
    const Step step = done_.back();
    done_.pop_back();
    const QString installed = programFolder_ + QLatin1Char('/') + step.relativePath;
    const QString fresh = unpackedFolder_ + QLatin1Char('/') + step.relativePath;
    const QString backup = backupFolder_ + QLatin1Char('/') + step.relativePath;
    // The release's file back to the unpacking folder (a leftover there from
    // an earlier run gives way); it is only removed when it cannot move.
    if (Exists(fresh)) QFile::remove(fresh);
    if (!MoveFileNoReplace(installed, fresh)) QFile::remove(installed);
    if (step.backedUp && !MoveFileNoReplace(backup, installed)) failed << step.relativePath;
    if (!step.backedUp && Exists(installed)) failed << step.relativePath;
  }
  return failed;
}

}  // namespace syncora::update
