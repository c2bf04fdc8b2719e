#include "platform/RawFile.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace syncora::rawfile {

#ifdef _WIN32

namespace {
// _read and _write count in unsigned int.
constexpr std::size_t kMaxChunk = std::numeric_limits<int>::max() / 2;

int Open(const std::filesystem::path& path, int flags, int mode) {
  int fd = -1;
  const errno_t err = _wsopen_s(&fd, path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
  if (err != 0) {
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

std::int64_t ReadSome(int fd, void* data, std::size_t size) {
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

#else

namespace {
int Open(const std::filesystem::path& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

int OpenForWriting(const std::filesystem::path& path, int mode) {
  return Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int OpenForReading(const std::filesystem::path& path) {
  return Open(path, O_RDONLY, 0);
}

std::int64_t ReadSome(int fd, void* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::int64_t WriteSome(int fd, const void* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int Close(int fd) {
  return ::close(fd);
}

bool RegularFileSize(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

int Remove(const std::filesystem::path& path) {
  return ::unlink(path.c_str());
}

std::string LibraryPath(const std::filesystem::path& path) {
  return path.string();
}

#endif

int CreateUnique(std::filesystem::path& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += kChars[rd() % (sizeof kChars - 1)];
    std::filesystem::path path = name;
    path += suffix;
#ifdef _WIN32
    const int fd = Open(path, _O_RDWR | _O_CREAT | _O_EXCL, 0600);
#else
    const int fd = Open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
#endif
    if (fd >= 0) {
      name = std::move(path);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const std::int64_t n = WriteSome(fd, p, size);
    if (n < 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace syncora::rawfile
