#include "support/UnattendedAgent.h"

#include <signal.h>
#include <sys/prctl.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "support/AgentProgram.h"
#include "support/Wait.h"

namespace syncora::test {

UnattendedAgent::UnattendedAgent(const char* built) : program_(AgentProgramPath(built)) {
  Set("SYNCORA_UNATTENDED", "yes");
  Set("QT_QPA_PLATFORM", "offscreen");
  // A child that outlives a test program killed by its time limit would keep
  // its port, its database work or its lock: it goes with the test.
  process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

UnattendedAgent::~UnattendedAgent() {
  Kill();
}

void UnattendedAgent::RunInstalled(const QString& program) {
  program_ = program;
  workingFolder_ = QFileInfo(program).absolutePath();
}

bool UnattendedAgent::CopyInto(const QString& folder) {
  if (!QDir().mkpath(folder)) return false;
  const QString copy = CopyAgent(program_, folder);
  if (copy.isEmpty()) return false;
  program_ = copy;
  workingFolder_ = folder;
  if (runtimeFolder_.isEmpty()) runtimeFolder_ = folder;
  return true;
}

bool UnattendedAgent::WriteToken(const QString& token) {
  QFile f(QDir(Folder()).filePath("Setup.ini"));
  const QByteArray text = "[APIREPLICADOR]\r\nTOKEN=" + token.toUtf8() + "\r\n";
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

void UnattendedAgent::Set(const QString& name, const QString& value) {
  changes_[name] = value;
}

void UnattendedAgent::Unset(const QString& name) {
  changes_[name] = std::nullopt;
}

void UnattendedAgent::SetRuntimeFolder(const QString& folder) {
  runtimeFolder_ = folder;
}

void UnattendedAgent::SetWorkingFolder(const QString& folder) {
  workingFolder_ = folder;
}

void UnattendedAgent::OutputToFiles(const QString& out, const QString& err) {
  outFile_ = out;
  errFile_ = err;
}

void UnattendedAgent::RunThrough(const QStringList& launcher) {
  launcher_ = launcher;
}

QString UnattendedAgent::Folder() const {
  return QFileInfo(program_).absolutePath();
}

bool UnattendedAgent::Start(const QStringList& args) {
  Read();
  // The test program's environment as it is now (a test may have pointed it
  // at its own database server since), then the agent's own changes.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : changes_) {
    if (value) {
      env.insert(name, *value);
    } else {
      env.remove(name);
    }
  }
  if (!runtimeFolder_.isEmpty()) {
    // Qt refuses a runtime folder that others may read.
    QFile::setPermissions(runtimeFolder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("XDG_RUNTIME_DIR", runtimeFolder_);
  }
  process_.setProcessEnvironment(env);
  if (!workingFolder_.isEmpty()) process_.setWorkingDirectory(workingFolder_);
  if (!outFile_.isEmpty()) {
    process_.setStandardOutputFile(outFile_, QIODevice::Append);
    if (errFile_.isEmpty()) {
      process_.setProcessChannelMode(QProcess::MergedChannels);
    } else {
      process_.setStandardErrorFile(errFile_, QIODevice::Append);
    }
  }
  startedAt_ = AllOutput().size();
  if (launcher_.isEmpty()) {
    StartAgent(process_, program_, args);
  } else {
    process_.start(launcher_.front(), launcher_.mid(1) + QStringList{program_} + args);
  }
  return process_.waitForStarted();
}

void UnattendedAgent::Read() {
  // Nothing to read before the first start, nor when the output goes to
  // files.
  if (!process_.isOpen() || !outFile_.isEmpty()) return;
  out_ += process_.readAllStandardOutput();
  err_ += process_.readAllStandardError();
}

QByteArray UnattendedAgent::AllOutput() {
  if (outFile_.isEmpty()) {
    Read();
    return out_;
  }
  QFile f(outFile_);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool UnattendedAgent::WaitUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
  // The served events let the process object collect the output and notice
  // the end; each round takes what came in.
  test::WaitUntil(
      [&] {
        Read();
        return done() || !Running();
      },
      limit, {.every = 100ms});
  Read();
  return done();
}

bool UnattendedAgent::WaitForLine(const QString& line, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Lines().contains(line); }, limit);
}

bool UnattendedAgent::WaitForEnd(std::chrono::milliseconds limit) {
  const bool ended = process_.state() == QProcess::NotRunning ||
                     process_.waitForFinished(static_cast<int>(limit.count()));
  Read();
  return ended;
}

void UnattendedAgent::Stop() {
  if (process_.state() != QProcess::NotRunning) {
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }
  Read();
}

bool UnattendedAgent::Kill() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(30000);
  }
  Read();
  return process_.state() == QProcess::NotRunning;
}

QString UnattendedAgent::Output() {
  return QString::fromUtf8(AllOutput());
}

QString UnattendedAgent::OutputSinceStart() {
  return QString::fromUtf8(AllOutput().mid(startedAt_));
}

QStringList UnattendedAgent::Lines() {
  return OutputSinceStart().split('\n', Qt::SkipEmptyParts);
}

QStringList UnattendedAgent::Surface(const QString& name) {
  QStringList texts;
  const QString prefix = name + '\t';
  for (const QString& line : Lines())
    if (line.startsWith(prefix)) texts << line.mid(prefix.size());
  return texts;
}

QByteArray UnattendedAgent::Errors() {
  Read();
  return err_;
}

}  // namespace syncora::test
