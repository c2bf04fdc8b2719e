#pragma once
// The service's log: one line per event, on standard error and, when a file
// was given, appended to it. Safe to call from every request thread.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace syncora::cloud {

class Log {
 public:
  Log() = default;
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends to the file as well; false when it cannot be opened.
  bool OpenFile(const std::string& path);
  // Silences standard error (tests keep only what they capture).
  void SetEcho(bool on);
  // Keeps the last lines in memory, for tests that look for a line.
  void SetCapture(bool on);

  void Line(std::string_view text);
  std::vector<std::string> Captured() const;

 private:
  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool echo_ = true;
  bool capture_ = false;
  std::vector<std::string> captured_;
};

// Keeps a log line readable whatever the client sent: control bytes and
// anything past the limit are replaced, so a hostile value cannot forge lines.
std::string Printable(std::string_view text, size_t limit = 200);

}  // namespace syncora::cloud
