/*
 * Thin POSIX wrappers. Every open adds O_CLOEXEC so descriptors do not pass to started programs,
 * and open, read and write are repeated while a signal interrupts them with EINTR.
 */
#include "platform/RawFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace syncora::rawfile {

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

int CreateNew(const std::filesystem::path& path) {
  // O_EXCL makes creation fail with EEXIST when the name exists, which CreateUnique relies on to
  // try another name; 0600 is owner read and write only.
  return Open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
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
  // On POSIX the native form of a path is already bytes, returned as they are.
  return path.string();
}

}  // namespace syncora::rawfile
