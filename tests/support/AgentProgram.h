#pragma once
// The agent program that the process-level tests run, chosen by one setting:
// by default the Linux build named at compile time; with
// SYNCORA_TEST_PROGRAM=<path of Syncora.exe> and SYNCORA_TEST_LAUNCHER=<wine>
// the very same tests run the Windows program under Wine (the database, the
// reference cloud and the test services stay Linux processes on loopback).
// The Windows program's DLLs and Qt plugins are those of the folder of
// SYNCORA_TEST_PROGRAM.
// SYNCORA_TEST_MARKED_PROGRAM names the marked second build of the real update.
// The tests run the agent through support/UnattendedAgent.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "support/Access.h"

namespace syncora::test {

// The program to copy and run (`built` when no setting names another).
QString AgentProgramPath(const char* built);
// The marked build of the real-update test.
QString MarkedAgentProgramPath(const char* built);
// Whether the program is the Windows one, run through a launcher.
bool AgentUnderLauncher();
// The program's own file name: "Syncora", or "Syncora.exe" for Windows.
QString AgentFileName();

// Copies the program to `folder` under AgentFileName(), runnable (the
// Windows program with links to its DLLs and plugins beside it); returns its
// path, or an empty string when the copy failed.
QString CopyAgent(const QString& from, const QString& folder);

// Starts `program` with `args`, through the launcher when there is one (with
// what its environment needs there: Qt's windows platform, the DLL and plugin
// folders). The agent itself runs as a support/UnattendedAgent; this starts
// the helper programs too (the probes).
void StartAgent(QProcess& process, const QString& program, const QStringList& args);

// Process ids of running copies of `program` (a path), and the arguments each
// was started with (the program itself first, as the agent sees it).
std::vector<long> AgentProcesses(const QString& program);
QStringList AgentArguments(long pid);
// Whether a top-level window with this caption exists among the agent's
// processes: for the Windows program asked through the probe
// SYNCORA_TEST_WINDOW_PROBE (a Windows program: "<probe> exists <caption>"
// prints "yes" or "no").
bool AgentWindowExists(const QString& caption);
// Who may use `path` (support/Access.h), as the agent's platform reports it:
// for the Windows program asked through the probe ("<probe> access <path>").
std::string AgentAccessOf(const QString& path);
// What that shows for a folder and a file that are the owner's alone: the
// Windows program runs under Wine.
OwnerOnlyAccess AgentOwnerOnly();
// Asks a process to end (SIGTERM).
void EndProcess(long pid);

}  // namespace syncora::test
