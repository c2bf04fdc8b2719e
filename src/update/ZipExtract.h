#pragma once
// Unpacking of an update archive into a folder. The archive comes from the
// network: every entry name is checked before anything is written, so that no
// entry can land outside the target folder.

#include <QString>
#include <QStringList>

namespace syncora::update {

// Unpacks all entries of `zipPath` into `targetFolder` (which must exist),
// creating the entries' folders and replacing files of the same name. Returns
// the relative paths of the files written, in archive order. Throws
// UpdateError when the archive cannot be read, or when any entry is absolute,
// climbs out with "..", holds a backslash, a drive, a stream or a device name
// of Windows, or is a link or another special file: in that case
// nothing at all has been written.
QStringList ExtractArchive(const QString& zipPath, const QString& targetFolder);

}  // namespace syncora::update
