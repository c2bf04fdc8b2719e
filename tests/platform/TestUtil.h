#pragma once
// Small helpers of the platform tests: capturing standard output and setting
// an environment variable for one test (waiting and scratch folders: see
// tests/support).

#include <fcntl.h>
#include <unistd.h>

#include <QString>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Settings.h"

namespace syncora::test {

// Sends file descriptor 1 into a temporary file until Take().
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    // A file without a name: gone when closed, on every system.
    file_ = std::tmpfile();
    fd_ = fileno(file_);
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~StdoutCapture() {
    Restore();
    if (file_) std::fclose(file_);
  }

  std::string Take() {
    Restore();
    std::string out;
    ::lseek(fd_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int fd_ = -1;
  int saved_ = -1;
};

// Sets (or clears, with nullopt) an environment variable and reloads the
// settings; the old value comes back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value)
      qputenv(name_, QByteArray::fromStdString(*value));
    else
      qunsetenv(name_);
    ReloadAppSettings();
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace syncora::test
