// A real update on this machine: a copy of the built program runs from a
// temporary folder, its update check finds a new version on the loopback
// update service, and the program replaces itself with a second build (the
// same sources plus a recognisable mark) and the other files of the release,
// starts it with "UPDATE", waits for it to come up and ends. A release whose
// program cannot start is undone, and the old program runs on.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "platform/Instance.h"
#include "support/AgentProgram.h"
#include "support/ScratchFolder.h"
#include "support/TestDb.h"
#include "support/UnattendedAgent.h"
#include "support/Wait.h"
#include "update/UpdateFixture.h"
#include "update/ZipExtract.h"

namespace syncora::update::test {
namespace {

using namespace syncora::test;

constexpr const char* kMark = "syncora-update-test-mark:2023.07.15";

// The agent's settings: the test's setup file and services, and this run's
// release key; its output goes to old.out and old.err.
void Configure(UnattendedAgent& agent, const ScratchFolder& root, const TestHttpServer& service,
               const TestHttpServer& download) {
  agent.Set("SYNCORA_HOST_SETUP", root.File("Setup.ini"));
  agent.Set("SYNCORA_API_URL", QString::fromStdString(service.url("/v1/")));
  agent.Set("SYNCORA_SYNC_URL", QString::fromStdString(service.url("/sync/")));
  agent.Set("SYNCORA_UPDATE_URL", QString::fromStdString(service.url("/v1/")));
  agent.Set("SYNCORA_DOWNLOAD_URL",
            QString::fromStdString(download.url("/Arquivos/Update/syncora/")));
  agent.Set("SYNCORA_RELEASE_KEYS", QString::fromStdString(TestReleaseKey().publicHex));
  agent.OutputToFiles(root.File("old.out"), root.File("old.err"));
}

// A copy of the built program in its own folder (named like a profile folder
// whose user name holds letters outside any Windows code page) beside a private
// runtime folder and the host setup file, with the test database ready
// (complete company data in config).
class RealUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syncora::test::EnsureTestDb();
    syncora::test::ResetAgentTables();
    syncora::test::TestCerts::TrustTestAuthority();
    ASSERT_TRUE(old.CopyInto(app));
    // Instance locks of their own, apart from any other agent on this machine.
    old.SetRuntimeFolder(runtime);
    program = old.Program();
    original = ReadAll(program);
    WriteFile(root.File("Setup.ini"), "IPSERVER=127.0.0.1\r\n");
  }

  // The update service announces 2023.07.15 at every check, and the download
  // folder serves `archive` with the signature of `signedArchive`.
  void ServeRelease(const std::string& archive, const std::string& signedArchive) {
    service.setHandler("GET", "/v1/atualizacoes/checar",
                       HttpReply{200,
                                 {{"Content-Type", "application/json"}},
                                 R"({"descricao":"Nova versão","versao":"20230715"})"});
    service.start();
    download.setHandler("GET", "/Arquivos/Update/syncora/2023.07.15/Syncora.zip",
                        HttpReply{200, {{"Content-Type", "application/zip"}}, archive});
    download.setHandler("GET", "/Arquivos/Update/syncora/2023.07.15/Syncora.zip.sig",
                        HttpReply{200, {}, SignRelease("2023.07.15", signedArchive)});
    download.start();
  }

  // Starts the copy from its own folder with both services.
  void StartOld() {
    Configure(old, root, service, download);
    ASSERT_TRUE(old.Start());
  }

  // Whether the program's output comes to hold `text` (its first update
  // check comes ten seconds after start-up).
  bool OutputShows(const QString& text) {
    return old.WaitUntil([&] { return old.Output().contains(text); }, 180s);
  }
  std::string Output() { return old.Output().toStdString() + ReadAll(root.File("old.err")); }

  // Whether the program still runs a moment later (time for a wrongly
  // continued installation to show itself); then it is ended.
  bool StillRunsThenEnd() {
    const bool running = !old.WaitForEnd(2s);
    old.Stop();
    return running;
  }

  ScratchFolder root;
  TestHttpServer service;
  TestHttpServer download{TestHttpServer::Scheme::Http};
  const QString app = root.Folder(QString::fromUtf8("Usuário/Área de Trabalho/同步/Syncora")),
                runtime = root.Folder("runtime");
  const std::string name = AgentFileName().toStdString();
  UnattendedAgent old{SYNCORA_PROGRAM};  // the copy that updates itself
  QString program;
  std::string original;  // the program's bytes before any update
};

// A library of the Windows program beside it (a link to the built one), or
// for the Linux program a file the release adds.
const char* const kLibrary = "libsodium-23.dll";

TEST_F(RealUpdateTest, ProgramReplacesItselfAndTheNewBuildRunsMarkedAsUpdated) {
  const std::string marked = ReadAll(MarkedAgentProgramPath(SYNCORA_MARKED_PROGRAM));
  ASSERT_EQ(original.find(kMark), std::string::npos);
  ASSERT_NE(marked.find(kMark), std::string::npos);
  // The release carries more than the program: for Windows a changed DLL
  // (trailing bytes, which its loader ignores), for Linux a new file.
  std::vector<ZipItem> items{{name, marked, S_IFREG | 0755}};
  std::string oldLibrary;
  const std::string library = AgentUnderLauncher() ? kLibrary : "share/leia-me.txt";
  if (AgentUnderLauncher()) {
    oldLibrary = ReadAll(app + '/' + kLibrary);
    ASSERT_NE(oldLibrary, "<missing>");
    items.push_back({library, oldLibrary + "syncora-update-test-library", std::nullopt});
  } else {
    items.push_back({library, "nova versão", std::nullopt});
  }

  // The update service announces 2023.07.15 once; the updated instance, which
  // checks again after its own start, is told there is nothing new.
  std::atomic<int> checks{0};
  service.setHandler("GET", "/v1/atualizacoes/checar", [&](const syncora::test::RecordedRequest&) {
    const bool first = checks++ == 0;
    return HttpReply{
        200,
        {{"Content-Type", "application/json"}},
        first ? R"({"descricao":"Nova versão","versao":"20230715"})" : R"({"versao":"20230715"})"};
  });
  service.start();
  // A release signed with this run's test key, which the program (a test
  // build) is told to accept.
  const std::string release = MakeZip(items);
  download.setHandler("GET", "/Arquivos/Update/syncora/2023.07.15/Syncora.zip",
                      HttpReply{200, {{"Content-Type", "application/zip"}}, release});
  download.setHandler("GET", "/Arquivos/Update/syncora/2023.07.15/Syncora.zip.sig",
                      HttpReply{200, {}, SignRelease("2023.07.15", release)});
  download.start();

  // The test looks for the updated instance's marker window in the same
  // runtime folder.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
  Configure(old, root, service, download);
  old.SetWorkingFolder(root.Path());  // not the program's folder
  ASSERT_TRUE(old.Start());

  // The first check comes ten seconds after start-up.
  const bool ended = old.WaitForEnd(180s);
  // The updated instance was started detached by the program under test, so
  // only the process list knows its id.
  std::vector<long> updated = AgentProcesses(program);
  const bool marker =
      WaitUntil([] { return AgentWindowExists("Syncora - Atualizado"); }, 60s, {.every = 100ms});
  for (const long pid : updated) {
    EXPECT_EQ(AgentArguments(pid), QStringList({QFileInfo(program).canonicalFilePath(), "UPDATE"}));
    EndProcess(pid);
  }
  if (!ended) old.Kill();

  ASSERT_TRUE(ended) << old.Output().toStdString();
  EXPECT_EQ(old.ExitStatus(), QProcess::NormalExit);
  EXPECT_EQ(old.ExitCode(), 0);
  EXPECT_EQ(download.requestCount(), 2u);  // the signature, then the archive
  EXPECT_EQ(ReadAll(program), marked);
  EXPECT_EQ(ReadAll(app + "/Backup/20230601/" + AgentFileName()), original);
  EXPECT_EQ(ReadAll(app + '/' + QString::fromStdString(library)), items[1].content);
  EXPECT_EQ(ReadAll(app + "/Backup/20230601/" + QString::fromStdString(library)),
            AgentUnderLauncher() ? oldLibrary : "<missing>");
  EXPECT_EQ(updated.size(), 1u);
  EXPECT_TRUE(marker) << "the new instance does not carry the title Syncora - Atualizado";
  // Nothing of the installation landed in the current directory.
  EXPECT_FALSE(QFileInfo::exists(root.File("UpdateTMP")));
  EXPECT_FALSE(QFileInfo::exists(root.File("Syncora.zip")));
  qunsetenv("XDG_RUNTIME_DIR");
}

// A release whose archive is not the one its signature covers: the running
// program logs the refusal, unpacks and moves nothing, and keeps running.
TEST_F(RealUpdateTest, ProgramRefusesATamperedReleaseAndKeepsRunning) {
  ServeRelease(
      MakeZip({{name, "#!/bin/sh\necho someone else\n", S_IFREG | 0755}}),
      MakeZip({{name, ReadAll(MarkedAgentProgramPath(SYNCORA_MARKED_PROGRAM)), S_IFREG | 0755}}));
  ASSERT_NO_FATAL_FAILURE(StartOld());

  const bool refused = OutputShows("recusada: Syncora.zip não confere");
  const bool running = StillRunsThenEnd();

  EXPECT_TRUE(refused) << Output();
  EXPECT_TRUE(running) << "the agent ended after a refused release";
  EXPECT_EQ(ReadAll(program), original);
  EXPECT_FALSE(QFileInfo::exists(app + "/Backup/20230601/" + AgentFileName()));
  EXPECT_FALSE(QFileInfo::exists(app + "/UpdateTMP"));
}

// A release whose program cannot start (for Windows a DLL it cannot load,
// for Linux a program that ends at once): the old program ends it, puts
// every file back, logs it and runs on.
TEST_F(RealUpdateTest, ReleaseThatCannotStartIsUndoneAndTheOldProgramRunsOn) {
  std::vector<ZipItem> items;
  std::string oldLibrary;
  const QString library = AgentUnderLauncher() ? "Qt6Core.dll" : "share/leia-me.txt";
  if (AgentUnderLauncher()) {
    oldLibrary = ReadAll(app + '/' + library);
    items = {{name, ReadAll(MarkedAgentProgramPath(SYNCORA_MARKED_PROGRAM)), std::nullopt},
             {library.toStdString(), "this is no DLL", std::nullopt}};
  } else {
    items = {{name, "#!/bin/sh\nexit 1\n", S_IFREG | 0755},
             {library.toStdString(), "nova versão", std::nullopt}};
  }
  const std::string release = MakeZip(items);
  ServeRelease(release, release);
  ASSERT_NO_FATAL_FAILURE(StartOld());

  const bool undone = OutputShows("Atualização 2023.07.15 desfeita: ");
  const bool marker = AgentWindowExists("Syncora - Atualizado");
  const bool running = StillRunsThenEnd();

  EXPECT_TRUE(undone) << Output();
  EXPECT_TRUE(running) << "the agent ended after an undone installation";
  EXPECT_FALSE(marker) << "the release that did not come up still runs";
  EXPECT_EQ(ReadAll(program), original);
  EXPECT_EQ(ReadAll(app + '/' + library), AgentUnderLauncher() ? oldLibrary : "<missing>");
  EXPECT_FALSE(QFileInfo::exists(app + "/Backup/20230601/" + AgentFileName()));
  EXPECT_FALSE(QFileInfo::exists(app + "/Backup/20230601/" + library));
}

// A release made by scripts/release.sh and installed by its own setup program
// updates itself to the next published release: scripts/windows/test-release.sh
// builds, signs and publishes both, installs the first and names them here
// (SYNCORA_TEST_INSTALLED: the installed program; SYNCORA_TEST_INSTALLED_VERSION:
// its version, compact; SYNCORA_TEST_RELEASES: the download folder's
// releases/). The update service of this test announces the newest release
// there, and serves its files as the reference cloud does.
TEST(PublishedReleaseTest, InstalledReleaseUpdatesItselfToTheNextOne) {
  const QString installed = qEnvironmentVariable("SYNCORA_TEST_INSTALLED");
  const QString installedVersion = qEnvironmentVariable("SYNCORA_TEST_INSTALLED_VERSION");
  const QString releases = qEnvironmentVariable("SYNCORA_TEST_RELEASES");
  if (installed.isEmpty() || releases.isEmpty())
    GTEST_SKIP() << "no installed release (scripts/windows/test-release.sh runs this test)";
  syncora::test::EnsureTestDb();
  syncora::test::ResetAgentTables();
  syncora::test::TestCerts::TrustTestAuthority();

  QStringList versions = QDir(releases).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  ASSERT_FALSE(versions.isEmpty());
  const QString newest = versions.last();
  const std::string newestCompact = newest.toStdString().erase(7, 1).erase(4, 1);
  const QString folder = QFileInfo(installed).absolutePath();
  const std::string before = ReadAll(installed);

  TestHttpServer service;
  std::atomic<int> checks{0};
  service.setHandler("GET", "/v1/atualizacoes/checar", [&](const syncora::test::RecordedRequest&) {
    const bool first = checks++ == 0;
    return HttpReply{200,
                     {{"Content-Type", "application/json"}},
                     first ? R"({"descricao":"Syncora )" + newest.toStdString() +
                                 R"(","versao":")" + newestCompact + "\"}"
                           : R"({"versao":")" + newestCompact + "\"}"};
  });
  service.start();
  TestHttpServer download(TestHttpServer::Scheme::Http);
  const QString base = releases + '/' + newest + '/';
  download.setHandler(
      "GET", "/Arquivos/Update/syncora/" + newest.toStdString() + "/Syncora.zip",
      HttpReply{200, {{"Content-Type", "application/zip"}}, ReadAll(base + "Syncora.zip")});
  download.setHandler(
      "GET", "/Arquivos/Update/syncora/" + newest.toStdString() + "/Syncora.zip.sig",
      HttpReply{200, {{"Content-Type", "text/plain"}}, ReadAll(base + "Syncora.zip.sig")});
  download.start();

  ScratchFolder root;
  WriteFile(root.File("Setup.ini"), "IPSERVER=127.0.0.1\r\n");
  UnattendedAgent old(SYNCORA_PROGRAM);
  old.RunInstalled(installed);
  Configure(old, root, service, download);
  old.Unset("SYNCORA_RELEASE_KEYS");  // a release build has its keys built in
  // The installed program's current drive is C:, where a Linux path names
  // nothing: its files are named with Wine's drive Z:.
  const auto onDriveZ = [](const QString& path) {
    return path.startsWith('/') ? "Z:" + QDir::toNativeSeparators(path) : path;
  };
  old.Set("SYNCORA_HOST_SETUP", onDriveZ(root.File("Setup.ini")));
  if (qEnvironmentVariableIsSet("SYNCORA_CA_FILE"))
    old.Set("SYNCORA_CA_FILE", onDriveZ(qEnvironmentVariable("SYNCORA_CA_FILE")));
  ASSERT_TRUE(old.Start());

  const bool ended = old.WaitForEnd(180s);
  std::vector<long> updated = AgentProcesses(installed);
  const bool marker =
      WaitUntil([] { return AgentWindowExists("Syncora - Atualizado"); }, 60s, {.every = 100ms});
  for (const long pid : updated) EndProcess(pid);
  if (!ended) old.Kill();

  ASSERT_TRUE(ended) << old.Output().toStdString();
  EXPECT_EQ(download.requestCount(), 2u);
  EXPECT_EQ(updated.size(), 1u) << old.Output().toStdString();
  EXPECT_TRUE(marker) << "the new release does not run marked as updated";
  // The installed program is the new release's, the old one is in the
  // backup folder of its version.
  ScratchFolder unpacked;
  const QStringList files = ExtractArchive(base + "Syncora.zip", unpacked.Path());
  EXPECT_TRUE(files.contains("Syncora.exe") && files.contains("Qt6Core.dll"))
      << files.join(' ').toStdString();
  for (const QString& file : files)
    EXPECT_EQ(ReadAll(folder + '/' + file), ReadAll(unpacked.File(file))) << file.toStdString();
  EXPECT_NE(ReadAll(installed), before);
  EXPECT_EQ(ReadAll(folder + "/Backup/" + installedVersion + "/Syncora.exe"), before);
}

}  // namespace
}  // namespace syncora::update::test
