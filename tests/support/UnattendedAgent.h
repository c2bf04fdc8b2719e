#pragma once
// The real program as a child process in its unattended mode: nobody is at
// the screen, questions get their answer without being shown, and every
// surface line ("surface\ttext...") goes to standard output, which is how a
// test sees what the program did. The program is the one of this build, or
// the Windows one under Wine (support/AgentProgram.h).
//
// One object is one agent: its folder (a copy of the program, Setup.ini and
// what it writes beside itself), its environment and its process, which may
// be started again after it ended or was killed.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace syncora::test {

class UnattendedAgent {
 public:
  // `built`: the program this build made; SYNCORA_TEST_PROGRAM may name
  // another. Until CopyInto(), it runs where it is.
  explicit UnattendedAgent(const char* built);
  // A program still running is killed.
  ~UnattendedAgent();
  UnattendedAgent(const UnattendedAgent&) = delete;
  UnattendedAgent& operator=(const UnattendedAgent&) = delete;

  // ---- before a start ----
  // Runs `program` where it is instead (one that a setup program installed),
  // from its own folder.
  void RunInstalled(const QString& program);
  // Copies the program into `folder` (made when missing), where it runs and
  // writes its log and backups; the folder is also its working folder and,
  // unless another is set, its runtime folder. False when the copy failed.
  bool CopyInto(const QString& folder);
  // Setup.ini beside the program, naming the client's token. False when it
  // cannot be written.
  bool WriteToken(const QString& token);
  // The environment of each start: the test program's own at that moment
  // with the unattended answer "yes" and Qt's offscreen platform, then these
  // changes.
  void Set(const QString& name, const QString& value);
  void Unset(const QString& name);
  // Where the instance locks live (XDG_RUNTIME_DIR): made the owner's alone,
  // as Qt wants it.
  void SetRuntimeFolder(const QString& folder);
  void SetWorkingFolder(const QString& folder);
  // Standard output appended to `out` and standard error to `err` (to `out`
  // as well when empty) instead of being kept in memory.
  void OutputToFiles(const QString& out, const QString& err = {});
  // A program (and its arguments) that runs the agent: it gets the agent's
  // path as its last argument. Not combined with the Wine launcher.
  void RunThrough(const QStringList& launcher);

  // The program that runs, and its folder.
  QString Program() const { return program_; }
  QString Folder() const;

  // ---- running ----
  // True once it started.
  bool Start(const QStringList& args = {});
  bool Running() const { return process_.state() == QProcess::Running; }
  // Serves the events (the output is collected meanwhile) until `done`
  // holds, the program ended or `limit` passed; whether `done` holds.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Until this surface line has appeared in the output of the last start.
  bool WaitForLine(const QString& line, std::chrono::milliseconds limit);
  // True when it has ended (or had already) within `limit`.
  bool WaitForEnd(std::chrono::milliseconds limit);
  // Asks it to end (SIGTERM); killed when it has not after ten seconds.
  void Stop();
  // Ends it at once (SIGKILL); true when it is gone.
  bool Kill();
  int ExitCode() const { return process_.exitCode(); }
  QProcess::ExitStatus ExitStatus() const { return process_.exitStatus(); }

  // ---- what it wrote ----
  // Standard output of every start, and of the last one.
  QString Output();
  QString OutputSinceStart();
  // The lines of the last start's output, and the texts of one surface's.
  QStringList Lines();
  QStringList Surface(const QString& name);
  // Standard error of every start, as it came (nothing when the output goes
  // to files).
  QByteArray Errors();

 private:
  void Read();
  QByteArray AllOutput();

  QString program_;
  QString workingFolder_;
  QString runtimeFolder_;
  QString outFile_, errFile_;
  QStringList launcher_;
  std::map<QString, std::optional<QString>> changes_;  // nullopt: removed
  QProcess process_;
  QByteArray out_, err_;
  qsizetype startedAt_ = 0;  // where the last start's output begins
};

}  // namespace syncora::test
