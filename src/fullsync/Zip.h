#pragma once
// Compression of the database script into the archive that is uploaded: one
// entry, named without a folder, deflated (method 8). The archive is always
// written under a temporary name and renamed over the old one at the end, so a
// failed run never leaves a broken archive and never replaces the last good one.
//
// Two ways to the same archive:
// - ZipScript compresses a script that is already on disk;
// - ZipStream deflates the script while the dump writes it (on the dump's own
//   writer thread), and ZipDeflated packs that stream afterwards without
//   compressing it a second time. The dump and the packing stay two separate
//   calls, so a caller can still report "BACKUP" and "ZIP" apart.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace syncora::fullsync {

// zlib level of the archive's entry. The deflate of the script runs beside the
// dump and sets the pace of the backup: level 5 takes about 15 % less time than
// 6 for an archive 1.5 % bigger (a restaurant database, bench/README.md); the
// archive still has to cross a slow uplink, so the fast levels (1 to 4, 6 to
// 18 % bigger than 6) are not worth it.
inline constexpr int kZipLevel = 5;

// Writes `zip` with exactly one entry `entryName`, the content of `script`
// deflated. `entryName` must be a bare file name (no folder part). Throws
// std::invalid_argument for a bad entry name and std::runtime_error when the
// script cannot be read or the archive cannot be written; the file at `zip`
// is then left as it was.
void ZipScript(const std::filesystem::path& script, const std::filesystem::path& zip,
               const std::string& entryName, int level = kZipLevel);

// A raw deflate stream of a script, kept in a temporary file beside the
// archive it is meant for, with the size and CRC-32 the archive needs.
// The input is cut in blocks of kBlockSize that compressor threads (one per
// core, two to four) deflate at the same time, each primed with the 32 KiB
// before its block so matches still reach back across the cut, each ending on
// a byte boundary (a sync flush): written out in order they are one ordinary
// deflate stream, as if deflated in one go, and the caller only waits when
// every compressor is busy. Memory is a few blocks, whatever the script's size.
// Write() may be called from any one thread at a time; the temporary file is
// removed when the object goes.
class ZipStream {
 public:
  // Creates the temporary file in the folder of `zip`. Throws
  // std::runtime_error when it cannot be created.
  explicit ZipStream(const std::filesystem::path& zip, int level = kZipLevel);
  // Size of the blocks deflated apart.
  static constexpr size_t kBlockSize = 512 * 1024;
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Deflates the next bytes of the script. Throws std::runtime_error when the
  // temporary file cannot be written.
  void Write(const char* data, size_t size);
  // Ends the stream. Throws std::runtime_error on a write failure.
  void Finish();

  bool Finished() const { return finished_; }
  uint64_t Size() const { return size_; }
  uint64_t CompressedSize() const { return compressedSize_; }
  uint32_t Crc() const { return crc_; }
  const std::filesystem::path& TempPath() const { return temp_; }

 private:
  void Compress(bool last);
  void WriteOldest();
  void Put(const unsigned char* data, size_t size);

  struct Engine;
  std::unique_ptr<Engine> engine_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool finished_ = false;
  bool failed_ = false;
  uint64_t size_ = 0;
  uint64_t compressedSize_ = 0;
  uint32_t crc_ = 0;
};

// Writes `zip` with exactly one entry `entryName` whose data is the finished
// `stream`, copied as it is. Same guarantees and errors as ZipScript; throws
// std::logic_error when the stream is not finished.
void ZipDeflated(const ZipStream& stream, const std::filesystem::path& zip,
                 const std::string& entryName);

}  // namespace syncora::fullsync
