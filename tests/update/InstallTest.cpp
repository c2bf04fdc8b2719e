// The installation of a new version against a fake installation in a
// temporary folder, with the archive served over loopback HTTP.
#include <unistd.h>

#include "update/Download.h"
#include "update/UpdateFixture.h"

namespace syncora::update::test {
namespace {

class InstallTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    form_->VersaoNova = "2023.07.15";
  }

  std::string GoodArchive() {
    return MakeZip({{"Syncora", kNewProgram, kRegular644},  // stored without its run permission
                    {"lib/readme.txt", "new readme", std::nullopt}});
  }
};

TEST_F(InstallTest, ReplacesProgramFromItsOwnFolderAndStartsItWithUpdate) {
  const std::string archive = GoodArchive();
  ServeArchive("2023.07.15", archive);
  // A leftover archive that shares its data with another file: it must be
  // removed, not emptied in place.
  WriteFile(App("keep.bin"), "keep");
  ASSERT_EQ(::link(QFile::encodeName(App("keep.bin")).constData(),
                   QFile::encodeName(App("Syncora.zip")).constData()),
            0);

  form_->Atualizar();

  // The signature, then the archive, from the same folder and alike.
  ASSERT_EQ(download_.requestCount(), 2u);
  const auto requests = download_.requests();
  EXPECT_EQ(requests[0].target, "/Arquivos/Update/syncora/2023.07.15/Syncora.zip.sig");
  EXPECT_EQ(requests[1].target, "/Arquivos/Update/syncora/2023.07.15/Syncora.zip");
  for (const auto& request : requests) {
    EXPECT_EQ(request.Header("User-Agent"), kDownloadUserAgent);
    EXPECT_EQ(request.Header("Accept"), "text/html, */*");
    EXPECT_EQ(request.Header("Content-Type"), "text/html");
    EXPECT_EQ(request.HeaderCount("Authorization"), 0);
  }

  EXPECT_EQ(ReadAll(App("Backup/20230601/Syncora")), kOldProgram);
  EXPECT_EQ(ReadAll(App("Syncora")), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(App("Syncora")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0755, 0755u) << "the new program must be runnable";
  // The whole release, not only the program.
  EXPECT_EQ(ReadAll(App("lib/readme.txt")), "new readme");
  EXPECT_FALSE(QFileInfo::exists(App("UpdateTMP/Syncora")));
  EXPECT_FALSE(QFileInfo::exists(App("UpdateTMP/lib/readme.txt")));
  EXPECT_EQ(ReadAll(App("Syncora.zip")), archive);
  EXPECT_EQ(ReadAll(App("keep.bin")), "keep");

  EXPECT_EQ(WaitForStart(), "UPDATE\n");
  EXPECT_EQ(host_.terminations, 1);
  EXPECT_TRUE(host_.log.isEmpty());
  // Nothing was made in the current directory.
  EXPECT_TRUE(Tree(elsewhere_).isEmpty()) << Tree(elsewhere_).join(' ').toStdString();
}

TEST_F(InstallTest, KeepsExistingFoldersAndBacksUpEveryReplacedFile) {
  ServeArchive("2023.07.15", GoodArchive());
  WriteFile(App("lib/readme.txt"), "installed readme");
  WriteFile(App("lib/other.txt"), "not in the release");
  WriteFile(App("UpdateTMP/keep.txt"), "tmp");
  WriteFile(App("UpdateTMP/lib/readme.txt"), "old readme");
  WriteFile(App("Backup/comanda.zip"), "database backup");
  WriteFile(App("Backup/20230101/Syncora"), "much older version");
  WriteFile(App("Backup/20230601/note.txt"), "note");
  WriteFile(App("Backup/20230601/Syncora"), "copy left by an earlier installation");
  WriteFile(App("Backup/20230601/lib/readme.txt"), "copy left by an earlier installation");

  form_->Atualizar();

  EXPECT_EQ(ReadAll(App("Backup/20230601/Syncora")), kOldProgram);
  EXPECT_EQ(ReadAll(App("Backup/20230601/lib/readme.txt")), "installed readme");
  EXPECT_EQ(ReadAll(App("lib/readme.txt")), "new readme");
  EXPECT_EQ(ReadAll(App("lib/other.txt")), "not in the release");
  EXPECT_EQ(ReadAll(App("UpdateTMP/keep.txt")), "tmp");
  EXPECT_EQ(ReadAll(App("Backup/comanda.zip")), "database backup");
  EXPECT_EQ(ReadAll(App("Backup/20230101/Syncora")), "much older version");
  EXPECT_EQ(ReadAll(App("Backup/20230601/note.txt")), "note");
  EXPECT_EQ(ReadAll(App("Syncora")), kNewProgram);
  EXPECT_EQ(WaitForStart(), "UPDATE\n");
  EXPECT_EQ(host_.terminations, 1);
}

struct DownloadFailure {
  const char* name;
  int status;  // 0: nobody listens
};
void PrintTo(const DownloadFailure& c, std::ostream* os) {
  *os << c.name;
}

class DownloadFailureTest : public InstallTest,
                            public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(DownloadFailureTest, CreatesNoFolderAndMovesNothing) {
  const DownloadFailure c = GetParam();
  if (c.status == 0) {
    download_.stop();  // the port is free again: the connection is refused
  } else {
    // An answer other than 200 carries a body that must not become the archive;
    // a redirect to a good archive is not followed either.
    ServeArchive("elsewhere", GoodArchive());
    ServeSignature("2023.07.15", SignRelease("2023.07.15", GoodArchive()));
    download_.setHandler(
        "GET", "/Arquivos/Update/syncora/2023.07.15/Syncora.zip",
        HttpReply{c.status,
                  {{"Location", download_.url("/Arquivos/Update/syncora/elsewhere/Syncora.zip")}},
                  c.status == 302 ? std::string() : GoodArchive()});
  }

  EXPECT_THROW(form_->Atualizar(), UpdateError);

  ExpectOldVersionKept();
  if (c.status != 0) {
    EXPECT_EQ(Tree(appDir_), QStringList({"Syncora", "Syncora.zip"}));
    EXPECT_EQ(ReadAll(App("Syncora.zip")), "");
    EXPECT_EQ(download_.requestCount(), 2u);
  } else {
    // Without a server not even the signature came: no archive file either.
    EXPECT_EQ(Tree(appDir_), QStringList({"Syncora"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, DownloadFailureTest,
                         ::testing::Values(DownloadFailure{"NotFound", 404},
                                           DownloadFailure{"ServerError", 500},
                                           DownloadFailure{"Redirect", 302},
                                           DownloadFailure{"NoContent", 204},
                                           DownloadFailure{"NoServer", 0}),
                         ByName());

struct BadArchive {
  const char* name;
  std::vector<ZipItem> items;  // empty: the bytes below instead of a zip
  std::string bytes;
};
void PrintTo(const BadArchive& c, std::ostream* os) {
  *os << c.name;
}

class BadArchiveTest : public InstallTest, public ::testing::WithParamInterface<BadArchive> {};

// Hostile or unusable archives stop the installation before the running
// program is moved, and a hostile entry stops it before anything is unpacked.
TEST_P(BadArchiveTest, StopsBeforeTheRunningProgramIsMoved) {
  const BadArchive& c = GetParam();
  std::vector<ZipItem> items = c.items;
  for (ZipItem& item : items) {
    // Absolute entries point into this test's own temporary folder.
    if (item.name.rfind("ROOT/", 0) == 0)
      item.name = root_.Path().toStdString() + item.name.substr(4);
  }
  ServeArchive("2023.07.15", items.empty() ? c.bytes : MakeZip(items));

  EXPECT_THROW(form_->Atualizar(), UpdateError);

  ExpectOldVersionKept();
  // Nothing unpacked, nothing written outside the program's folder.
  EXPECT_EQ(Tree(root_.Path()),
            QStringList({"app/", "app/Backup/", "app/Backup/20230601/", "app/Syncora",
                         "app/Syncora.zip", "app/UpdateTMP/", "elsewhere/"}))
      << Tree(root_.Path()).join(' ').toStdString();
}

const mode_t kLink = S_IFLNK | 0777;

INSTANTIATE_TEST_SUITE_P(
    Archives, BadArchiveTest,
    ::testing::Values(
        BadArchive{"HostileParent",
                   {{"Syncora", kNewProgram, kRegular644}, {"../evil", "x", std::nullopt}},
                   ""},
        BadArchive{
            "HostileNestedParent",
            {{"Syncora", kNewProgram, kRegular644}, {"lib/../../../evil", "x", std::nullopt}},
            ""},
        BadArchive{"HostileAbsolute",
                   {{"Syncora", kNewProgram, kRegular644}, {"ROOT/evil", "x", std::nullopt}},
                   ""},
        BadArchive{
            "HostileLink", {{"Syncora", kNewProgram, kRegular644}, {"lib", "/etc", kLink}}, ""},
        BadArchive{"HostileBackslash",
                   {{"Syncora", kNewProgram, kRegular644}, {"..\\..\\evil", "x", std::nullopt}},
                   ""},
        BadArchive{"HostileDrive",
                   {{"Syncora", kNewProgram, kRegular644}, {"C:/evil", "x", std::nullopt}},
                   ""},
        BadArchive{"HostileStream",
                   {{"Syncora", kNewProgram, kRegular644}, {"Syncora:evil", "x", std::nullopt}},
                   ""},
        BadArchive{"HostileDevice",
                   {{"Syncora", kNewProgram, kRegular644}, {"lib/con.dll", "x", std::nullopt}},
                   ""},
        BadArchive{"NotAZip", {}, "this is not a zip archive"}, BadArchive{"EmptyBody", {}, ""}),
    ByName());

// Archives that unpack but hold no usable program: what was unpacked stays in
// UpdateTMP, the running program stays where it is.
struct NoProgram {
  const char* name;
  std::vector<ZipItem> items;
};
void PrintTo(const NoProgram& c, std::ostream* os) {
  *os << c.name;
}

class NoProgramTest : public InstallTest, public ::testing::WithParamInterface<NoProgram> {};

TEST_P(NoProgramTest, StopsBeforeTheRunningProgramIsMoved) {
  ServeArchive("2023.07.15", MakeZip(GetParam().items));

  EXPECT_THROW(form_->Atualizar(), UpdateError);

  ExpectOldVersionKept();
  EXPECT_TRUE(QFileInfo(App("Backup/20230601")).isDir());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, NoProgramTest,
    ::testing::Values(
        NoProgram{"OnlyInASubfolder", {{"bin/Syncora", kNewProgram, std::nullopt}}},
        NoProgram{"OtherName", {{"Syncora.exe", kNewProgram, std::nullopt}}},
        NoProgram{"Empty", {{"Syncora", "", kRegular644}}},
        NoProgram{"Folder", {{"Syncora/", "", std::nullopt}, {"Syncora/x", "y", std::nullopt}}}),
    ByName());

// A program left in UpdateTMP by an earlier, broken installation is not the
// version being installed.
TEST_F(InstallTest, NeverInstallsAProgramLeftFromAnEarlierRun) {
  WriteFile(App("UpdateTMP/Syncora"), kNewProgram,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ServeArchive("2023.07.15", MakeZip({{"readme.txt", "no program here", std::nullopt}}));

  EXPECT_THROW(form_->Atualizar(), UpdateError);

  ExpectOldVersionKept();
  EXPECT_EQ(ReadAll(App("UpdateTMP/readme.txt")), "no program here");
}

// The backup copy's place is taken by something that cannot be removed: the
// move of the running program must not replace it, and nothing moves on.
TEST_F(InstallTest, NeverReplacesAnOccupiedBackupPlace) {
  ServeArchive("2023.07.15", GoodArchive());
  WriteFile(App("Backup/20230601/Syncora/inside.txt"), "occupied");

  EXPECT_THROW(form_->Atualizar(), UpdateError);

  EXPECT_EQ(ReadAll(App("Syncora")), kOldProgram);
  EXPECT_EQ(ReadAll(App("Backup/20230601/Syncora/inside.txt")), "occupied");
  EXPECT_EQ(ReadAll(App("UpdateTMP/Syncora")), kNewProgram);
  EXPECT_EQ(host_.terminations, 0);
}

// A new program that cannot be started: the old one is put back in place, so
// the agent does not end without a successor.
TEST_F(InstallTest, PutsTheOldProgramBackWhenTheNewOneDoesNotStart) {
  ServeArchive("2023.07.15", MakeZip({{"Syncora",
                                       "\x7f"
                                       "ELF but not really",
                                       kRegular644}}));

  EXPECT_THROW(form_->Atualizar(), UpdateError);

  EXPECT_EQ(ReadAll(App("Syncora")), kOldProgram);
  EXPECT_EQ(ReadAll(App("UpdateTMP/Syncora")),
            "\x7f"
            "ELF but not really");
  EXPECT_FALSE(QFileInfo::exists(App("Backup/20230601/Syncora")));
  EXPECT_EQ(host_.terminations, 0);
}

// A new version that ends at once (a library it cannot load) or never says it
// came up: it is ended, every file goes back, the old version runs on, and
// that version is not fetched again by this instance.
struct NotUp {
  const char* name;
  std::string program;
  const char* logged;
};
void PrintTo(const NotUp& c, std::ostream* os) {
  *os << c.name;
}

class NotUpTest : public InstallTest, public ::testing::WithParamInterface<NotUp> {};

TEST_P(NotUpTest, UndoesTheWholeInstallation) {
  const NotUp& c = GetParam();
  ServeArchive("2023.07.15", MakeZip({{"Syncora", c.program, kRegular644},
                                      {"lib/readme.txt", "new readme", std::nullopt}}));
  WriteFile(App("lib/readme.txt"), "installed readme");
  TfrmLiveUpdate::Limits limits;
  limits.startWait = std::chrono::seconds(2);
  form_->SetLimits(limits);

  EXPECT_THROW(form_->Atualizar(), UpdateError);

  EXPECT_EQ(ReadAll(App("Syncora")), kOldProgram);
  EXPECT_EQ(ReadAll(App("lib/readme.txt")), "installed readme");
  EXPECT_EQ(ReadAll(App("UpdateTMP/Syncora")), c.program);
  EXPECT_EQ(ReadAll(App("UpdateTMP/lib/readme.txt")), "new readme");
  EXPECT_FALSE(QFileInfo::exists(App("Backup/20230601/Syncora")));
  EXPECT_FALSE(QFileInfo::exists(App("Backup/20230601/lib/readme.txt")));
  EXPECT_EQ(host_.terminations, 0);
  ASSERT_EQ(host_.log.size(), 1);
  EXPECT_TRUE(host_.log.front().contains(QStringLiteral(" | Atualização 2023.07.15 desfeita: ") +
                                         c.logged + "; a versão 20230601 continua em uso"))
      << host_.log.front().toStdString();
  // The silent one was ended, not left running beside the old version.
  bool ok = false;
  const long pid = QString::fromStdString(ReadAll(App("silent-pid"))).trimmed().toLong(&ok);
  if (ok) {
    // Gone, or a zombie left for whoever reaps orphans here.
    const std::string stat = ReadAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const size_t close = stat.rfind(')');
    EXPECT_TRUE(stat == "<missing>" || (close != std::string::npos && stat[close + 2] == 'Z'))
        << "still running: " << stat;
  }

  const size_t requests = download_.requestCount();
  EXPECT_THROW(form_->Atualizar(), UpdateError);
  EXPECT_EQ(download_.requestCount(), requests)
      << "a version that did not come up was fetched again";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NotUpTest,
    ::testing::Values(NotUp{"EndsAtOnce", "#!/bin/sh\nexit 1\n",
                            "a nova versão terminou sem iniciar"},
                      NotUp{"StaysSilent",
                            "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/silent-pid\"\n"
                            "exec sleep 30 </dev/null >/dev/null 2>&1\n",
                            "a nova versão não iniciou em 2 s"}),
    ByName());

// A release may not bring files into the agent's own data beside the program.
TEST_F(InstallTest, RefusesAReleaseThatWritesIntoTheInstallationsData) {
  for (const char* entry :
       {"Backup/20230601/Syncora", "log/Syncora-2023-07-15.log", "updatetmp/x", "SYNCORA.ZIP"}) {
    SCOPED_TRACE(entry);
    host_.log.clear();
    ServeArchive("2023.07.15",
                 MakeZip({{"Syncora", kNewProgram, kRegular644}, {entry, "x", std::nullopt}}));

    EXPECT_THROW(form_->Atualizar(), ReleaseRefused);

    ExpectOldVersionKept(QStringLiteral("que é da instalação"));
  }
}

}  // namespace
}  // namespace syncora::update::test
