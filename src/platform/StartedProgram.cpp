/*
 * Starts a detached program and watches it. On Windows this goes through ShellExecuteExW and keeps
 * the process handle; elsewhere it uses QProcess::startDetached and keeps only the id. Running
 * polls the handle, or uses kill(0) and /proc by id. Kill forces the end and then waits through
 * Running.
 */
#include "platform/StartedProgram.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <signal.h>

#include <cerrno>
#endif

namespace syncora {

StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, nullptr)) {}

// Swapping hands this object's old handle to `other`, whose destructor then closes it.
StartedProgram& StartedProgram::operator=(StartedProgram&& other) noexcept {
  if (this != &other) {
    std::swap(pid_, other.pid_);
    std::swap(handle_, other.handle_);
  }
  return *this;
}

StartedProgram::~StartedProgram() {
#ifdef _WIN32
  if (handle_) CloseHandle(handle_);
#endif
}

bool StartedProgram::Running() const {
#ifdef _WIN32
  return handle_ && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
#else
  if (pid_ <= 0) return false;
  // Signal 0 only tests whether the process exists; any error other than ESRCH, such as EPERM,
  // still means it exists.
  if (::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH) return false;
  // A detached program belongs to whoever reaps orphans; until it does, an
  // ended program is still a zombie with its id.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid_));
  // An unreadable stat file cannot prove that the program ended, so it counts as running.
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.readAll();
  // The state follows the last ')', because the command name may itself contain ')' or spaces;
  // e.g. "12 (a) b) S" gives 'S'.
  const qsizetype close = line.lastIndexOf(')');
  if (close < 0 || close + 2 >= line.size()) return true;
  const char state = line.at(close + 2);
  return state != 'Z' && state != 'X';
#endif
}

bool StartedProgram::Kill(std::chrono::milliseconds wait) {
#ifdef _WIN32
  if (!handle_) return true;
  TerminateProcess(handle_, 1);
  return WaitForSingleObject(handle_, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
#else
  if (Running()) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  // Polls every 20 ms until the program is gone, with a zombie counting as gone, or until the wait
  // runs out.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
#endif
}

std::optional<StartedProgram> StartProgram(const QString& path, const QStringList& args) {
#ifdef _WIN32
  QStringList quoted;
  // Only arguments containing spaces are quoted; quotes inside an argument pass through unchanged.
  for (const QString& a : args)
    quoted << (a.contains(QLatin1Char(' ')) ? QLatin1Char('"') + a + QLatin1Char('"') : a);
  const QString native = QDir::toNativeSeparators(path);
  const QString params = quoted.join(QLatin1Char(' '));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The process handle, to watch the program; no error box of the shell's
  // own, the caller reports a failure.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = reinterpret_cast<LPCWSTR>(native.utf16());
  info.lpParameters = reinterpret_cast<LPCWSTR>(params.utf16());
  info.nShow = SW_SHOWNORMAL;
  // A hInstApp value of 32 or below marks a shell failure, even when the call itself returned
  // true.
  if (!ShellExecuteExW(&info) || reinterpret_cast<INT_PTR>(info.hInstApp) <= 32)
    return std::nullopt;
  if (!info.hProcess) return std::nullopt;
  return StartedProgram(static_cast<qint64>(GetProcessId(info.hProcess)), info.hProcess);
#else
  qint64 pid = 0;
  if (!QProcess::startDetached(path, args, QDir::currentPath(), &pid)) return std::nullopt;
  return StartedProgram(pid, nullptr);
#endif
}

}  // namespace syncora
