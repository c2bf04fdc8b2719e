#pragma once
// Putting an unpacked release in place of the installed one, file by file:
// each installed file the release replaces is first moved into the running
// version's backup folder, and the whole installation can be undone until the
// new version has come up.

#include <QString>
#include <QStringList>
#include <vector>

namespace syncora::update {

class ReleaseInstallation {
 public:
  // `programFolder` is the installation, `unpackedFolder` holds the release
  // as its archive has it ("UpdateTMP"), `backupFolder` takes the replaced
  // files under their relative paths ("Backup\<running version>").
  ReleaseInstallation(QString programFolder, QString unpackedFolder, QString backupFolder);

  // Names the release must not bring: the agent's own data beside the
  // program (its backups, its log, the unpacking folder, the archive), which
  // an installation would move into the backup folder. Compared without
  // case, as Windows compares names. Throws ReleaseRefused naming the first.
  static void RefuseReservedNames(const QStringList& relativePaths);

  // Moves one file of the release into the installation, the installed file
  // of that name (if any) first into the backup folder, replacing an earlier
  // backup copy there. Throws UpdateError when a move fails, after putting
  // this file's installed version back.
  void Replace(const QString& relativePath);

  // Undoes every Replace, the last one first: the release's files go back
  // to the unpacking folder and the backed-up files to their places. Returns
  // the relative paths it could not put back (none when all went well).
  QStringList Undo();

 private:
  struct Step {
    QString relativePath;
    bool backedUp;
  };

  QString programFolder_, unpackedFolder_, backupFolder_;
  std::vector<Step> done_;
};

}  // namespace syncora::update
