/*
 * The helpers that are the same on every system, built on the per-system calls: a uniquely named
 * new file, a write loop over short writes, and a path as UTF-8 bytes.
 */
#include "platform/RawFile.h"

#include <cerrno>
#include <random>
#include <utility>

namespace syncora::rawfile {

int CreateUnique(std::filesystem::path& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += kChars[rd() % (sizeof kChars - 1)];
    std::filesystem::path path = name;
    path += suffix;
    const int fd = CreateNew(path);
    if (fd >= 0) {
      name = std::move(path);
      return fd;
    }
    // Any failure other than a taken name, such as a missing folder, ends the search at once.
    // After 100 taken names errno is EEXIST, and `name` stays unchanged.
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
