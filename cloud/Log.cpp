/*
 * A line logger shared across threads. Each Line is stamped with local time and, under one mutex,
 * goes to stderr while echo is on, to the file from OpenFile, and to memory while capture is on,
 * for Captured to copy out.
 */
#include "cloud/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>

namespace syncora::cloud {

Log::~Log() {
  if (file_) std::fclose(file_);
}

bool Log::OpenFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The log names clients, addresses and databases: the service's alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return false;
  }
  // The previous file is closed only after the new one opened, so a failed open leaves logging
  // going to the old file.
  if (file_) std::fclose(file_);
  file_ = f;
  return true;
}

void Log::SetEcho(bool on) {
  std::lock_guard lock(mutex_);
  echo_ = on;
}

void Log::SetCapture(bool on) {
  std::lock_guard lock(mutex_);
  capture_ = on;
}

void Log::Line(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Stamping happens before the lock, keeping the locked part short.
  std::string line = std::string(stamp) + " " + std::string(text);

  std::lock_guard lock(mutex_);
  if (echo_) std::cerr << line << std::endl;
  if (file_) {
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    // Flushed per line so the file is current even if the process dies.
    std::fflush(file_);
  }
  if (capture_) captured_.push_back(std::move(line));
}

std::vector<std::string> Log::Captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

// Control bytes become '?', the text is cut at limit bytes and a cut is marked with "...": "a\nb"
// with limit 2 gives "a?...". Bytes from 0x80 are kept, so a cut can split a UTF-8 character.
std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace syncora::cloud
