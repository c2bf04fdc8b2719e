#pragma once
// Programs this one starts and lets run on their own: the successor that the
// self-update starts and then watches come up.

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace syncora {

// A program started detached from this one. Dropping the object never ends
// the program; it only stops watching it.
class StartedProgram {
 public:
  StartedProgram(StartedProgram&& other) noexcept;
  StartedProgram& operator=(StartedProgram&& other) noexcept;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram();

  qint64 ProcessId() const { return pid_; }

  // False once the program has ended, however it ended.
  bool Running() const;

  // Ends the program at once, without giving it a chance to clean up, and
  // waits up to `wait` for it to be gone. True when it is gone.
  bool Kill(std::chrono::milliseconds wait);

 private:
  friend std::optional<StartedProgram> StartProgram(const QString&, const QStringList&);
  StartedProgram(qint64 pid, void* handle) : pid_(pid), handle_(handle) {}

  qint64 pid_ = 0;
  void* handle_ = nullptr;  // the process handle on Windows
};

// Starts a program detached from this one, in the current directory
// (Windows: through the shell with the verb "open", in a normal window).
// Nothing when it could not be started.
std::optional<StartedProgram> StartProgram(const QString& path, const QStringList& args);

}  // namespace syncora
