#pragma once
// Unpacking of an update archive into a folder. The archive comes from the
// network: every entry name is checked before anything is written, so that no
// entry can land outside the target folder.

#include <QString>
#include <QStringList>
#include <cstdint>

namespace syncora::update {

// Bounds on what one archive may unpack to, so that a small archive cannot
// fill the disk the local database may live on.
struct UnpackLimits {
  std::uint64_t maxEntries = 10000;
  std::uint64_t maxBytes = 1ull << 30;  // the entries' sizes added up
};

// Unpacks all entries of `zipPath` into `targetFolder` (which must exist),
// creating the entries' folders and replacing files of the same name. Returns
// the relative paths of the files written, in archive order. Throws
// UpdateError when the archive cannot be read, or when any entry is absolute,
// climbs out with "..", holds a backslash, a drive, a stream or a device name
// of Windows, or is a link or another special file, and ReleaseRefused when
// the archive holds more entries or bytes than `limits` allow: in those cases
// nothing at all has been written. An entry that inflates to more than the
// size it declares is refused while it is written.
QStringList ExtractArchive(const QString& zipPath, const QString& targetFolder,
                           const UnpackLimits& limits = {});

}  // namespace syncora::update
