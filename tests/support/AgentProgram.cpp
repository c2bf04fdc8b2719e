#include "support/AgentProgram.h"

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/Instance.h"

namespace syncora::test {
namespace {

QString Setting(const char* name) {
  return qEnvironmentVariable(name);
}

// Wine's name for a Linux path: drive Z: is the Linux root.
QString WinePath(const QString& path) {
  return "Z:" + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QStringList ProcessCommandLine(long pid) {
  QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList args = QString::fromLocal8Bit(f.readAll()).split(QChar(0));
  // Wine pads its rewritten command line with empty strings.
  while (!args.isEmpty() && args.back().isEmpty()) args.pop_back();
  return args;
}

// A Windows or Linux spelling of a program path, as one Linux path.
QString LinuxPath(QString path) {
  if (path.size() > 2 && path[1] == ':') {
    // Drive Z: is the Linux root; the others are links in the prefix.
    const QChar drive = path[0].toLower();
    path = drive == 'z'
               ? path.mid(2)
               : qEnvironmentVariable("WINEPREFIX") + "/dosdevices/" + drive + ':' + path.mid(2);
  }
  path.replace('\\', '/');
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? path : canonical;
}

}  // namespace

QString AgentProgramPath(const char* built) {
  const QString chosen = Setting("SYNCORA_TEST_PROGRAM");
  return chosen.isEmpty() ? QString::fromLocal8Bit(built) : chosen;
}

QString MarkedAgentProgramPath(const char* built) {
  const QString chosen = Setting("SYNCORA_TEST_MARKED_PROGRAM");
  return chosen.isEmpty() ? QString::fromLocal8Bit(built) : chosen;
}

bool AgentUnderLauncher() {
  return !Setting("SYNCORA_TEST_LAUNCHER").isEmpty();
}

QString AgentFileName() {
  const QString chosen = Setting("SYNCORA_TEST_PROGRAM");
  return chosen.isEmpty() ? QStringLiteral("Syncora") : QFileInfo(chosen).fileName();
}

namespace {

// The built program folder's files under `to`, as hard links (copies across
// file systems), in folders of their own. Never symbolic links: Wine renames
// the target of a link, so an update that moves a DLL of the copy into its
// backup folder would take it out of the build.
bool LinkTree(const QDir& from, const QString& to, bool top) {
  if (!QDir().mkpath(to)) return false;
  for (const QFileInfo& item :
       from.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (top && item.suffix().compare("exe", Qt::CaseInsensitive) == 0) continue;
    const QString target = QDir(to).filePath(item.fileName());
    if (item.isDir()) {
      if (!LinkTree(QDir(item.absoluteFilePath()), target, false)) return false;
    } else if (!QFileInfo::exists(target) &&
               ::link(QFile::encodeName(item.absoluteFilePath()).constData(),
                      QFile::encodeName(target).constData()) != 0 &&
               !QFile::copy(item.absoluteFilePath(), target)) {
      return false;
    }
  }
  return true;
}

}  // namespace

QString CopyAgent(const QString& from, const QString& folder) {
  // The Windows program runs from a folder that holds its DLLs and Qt
  // plugins, as where it is installed.
  if (AgentUnderLauncher() &&
      !LinkTree(QFileInfo(AgentProgramPath("")).absoluteDir(), folder, true))
    return {};
  const QString to = QDir(folder).filePath(AgentFileName());
  QFile::remove(to);
  if (!QFile::copy(from, to)) return {};
  QFile::setPermissions(
      to, QFile::permissions(from) | QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
  return to;
}

namespace {

// What the agent's environment needs on top of the test's: under Wine Qt's
// windows platform (there is no offscreen one) and the DLL and plugin folders.
void AdaptAgentEnvironment(QProcessEnvironment& env) {
  if (!AgentUnderLauncher()) return;
  const QString folder = QFileInfo(AgentProgramPath("")).absolutePath();
  env.insert("QT_QPA_PLATFORM", "windows");
  env.insert("QT_PLUGIN_PATH", WinePath(folder));
  const QString path = env.value("WINEPATH");
  env.insert("WINEPATH", path.isEmpty() ? WinePath(folder) : WinePath(folder) + ";" + path);
  if (!env.contains("WINEDEBUG")) env.insert("WINEDEBUG", "-all");
}

}  // namespace

void StartAgent(QProcess& process, const QString& program, const QStringList& args) {
  const QString launcher = Setting("SYNCORA_TEST_LAUNCHER");
  if (launcher.isEmpty()) {
    process.start(program, args);
    return;
  }
  QProcessEnvironment env = process.processEnvironment();
  if (env.isEmpty()) env = QProcessEnvironment::systemEnvironment();
  AdaptAgentEnvironment(env);
  process.setProcessEnvironment(env);
  process.start(launcher, QStringList{program} + args);
}

std::vector<long> AgentProcesses(const QString& program) {
  std::vector<long> pids;
  const QString wanted = QFileInfo(program).canonicalFilePath();
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const long pid = entry.toLong(&numeric);
    if (!numeric) continue;
    if (AgentUnderLauncher()) {
      // Wine runs the Windows program in a process of its own loader and
      // rewrites the command line to the program's.
      const QStringList args = ProcessCommandLine(pid);
      if (!args.isEmpty() && LinuxPath(args.front()) == wanted) pids.push_back(pid);
    } else if (QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == wanted) {
      pids.push_back(pid);
    }
  }
  return pids;
}

QStringList AgentArguments(long pid) {
  QStringList args = ProcessCommandLine(pid);
  if (!args.isEmpty()) args.front() = LinuxPath(args.front());
  return args;
}

bool AgentWindowExists(const QString& caption) {
  if (!AgentUnderLauncher()) return TopLevelWindowExists(caption);
  const QString probe = Setting("SYNCORA_TEST_WINDOW_PROBE");
  if (probe.isEmpty()) return false;
  QProcess p;
  StartAgent(p, probe, {QStringLiteral("exists"), caption});
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return false;
  }
  return p.readAllStandardOutput().trimmed() == "yes";
}

std::string AgentAccessOf(const QString& path) {
  if (!AgentUnderLauncher()) return AccessOf(path);
  const QString probe = Setting("SYNCORA_TEST_WINDOW_PROBE");
  if (probe.isEmpty()) return "no probe: SYNCORA_TEST_WINDOW_PROBE is not set";
  QProcess p;
  StartAgent(p, probe, {QStringLiteral("access"), WinePath(path)});
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return "no answer from the probe";
  }
  return p.readAllStandardOutput().trimmed().toStdString();
}

OwnerOnlyAccess AgentOwnerOnly() {
  return AgentUnderLauncher() ? kWineOwnerOnly : kLinuxOwnerOnly;
}

void EndProcess(long pid) {
  ::kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace syncora::test
