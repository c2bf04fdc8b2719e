#include "platform/Files.h"

#include <QDir>
#include <QFileInfo>

namespace syncora {

QString TitleFromExecutablePath(const QString& path) {
  QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  // Keep the whole first character, also when it takes two UTF-16 units.
  const qsizetype first = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
  return name.left(first) + name.mid(first).toLower();
}

QString ApplicationTitle() {
  return TitleFromExecutablePath(ExecutablePath());
}

QString ExecutableFolder() {
  // In the system's own form: '\\' on Windows, '/' elsewhere.
  QString folder = QDir::toNativeSeparators(QFileInfo(ExecutablePath()).absolutePath());
  if (!folder.endsWith(QDir::separator())) folder += QDir::separator();
  return folder;
}

QString WithSeparator(const QString& folder) {
  if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) return folder;
  return folder + QLatin1Char('/');
}

QString SubFolder(const QString& folder, const QString& name) {
  const QString parent = WithSeparator(folder);
  return parent + name + parent.back();
}

}  // namespace syncora
