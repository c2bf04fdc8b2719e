/*
 * Windows wrappers over the C runtime's wide-character calls, so names outside the code page still
 * open. Every descriptor is binary and not inherited, and is opened without denying other programs
 * read or write access.
 */
#include "platform/RawFile.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace syncora::rawfile {

namespace {
// _read and _write count in unsigned int.
constexpr std::size_t kMaxChunk = std::numeric_limits<int>::max() / 2;

int Open(const std::filesystem::path& path, int flags, int mode) {
  int fd = -1;
  // Only the owner-write bit of `mode` counts: 0644 gives a read-write file, 0444 a read-only one.
  const errno_t err = _wsopen_s(&fd, path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
  if (err != 0) {
    // _wsopen_s reports its error as its return value; copying it into errno keeps the header's
    // rule that the reason is left in errno.
    errno = err;
    return -1;
  }
  return fd;
}
}  // namespace

int OpenForWriting(const std::filesystem::path& path, int mode) {
  return Open(path, _O_WRONLY | _O_CREAT | _O_TRUNC, mode);
}

int OpenForReading(const std::filesystem::path& path) {
  return Open(path, _O_RDONLY, 0);
}

int CreateNew(const std::filesystem::path& path) {
  return Open(path, _O_RDWR | _O_CREAT | _O_EXCL, 0600);
}

std::int64_t ReadSome(int fd, void* data, std::size_t size) {
  // Larger requests are cut to kMaxChunk and return a short count, which WriteAll and readers loop
  // over.
  return _read(fd, data, static_cast<unsigned>(std::min(size, kMaxChunk)));
}

std::int64_t WriteSome(int fd, const void* data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(std::min(size, kMaxChunk)));
}

int Close(int fd) {
  return _close(fd);
}

bool RegularFileSize(int fd, std::uint64_t& size) {
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

int Remove(const std::filesystem::path& path) {
  return _wunlink(path.c_str());
}

std::string LibraryPath(const std::filesystem::path& path) {
  return Utf8(path);
}

}  // namespace syncora::rawfile
