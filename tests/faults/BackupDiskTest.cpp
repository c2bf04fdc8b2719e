// The "Backup" folder cannot take the files of a full synchronisation: the
// disk is full, a file grows past the size limit, or a name is taken by
// something that is not a writable file. The failing stage is reported with
// its own notice and status, and nothing is uploaded; an archive of an earlier
// run is neither replaced nor sent. Root ignores permissions, so the faults are
// made by means that bind root too.
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <csignal>
#include <functional>
#include <random>

#include "FaultKit.h"
#include "app/AppFixture.h"
#include "fullsync/Dump.h"
#include "fullsync/Zip.h"
#include "platform/NoticePresenter.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "store/Connection.h"

namespace syncora::test {
namespace {

constexpr const char* kBanco = "nuvem_faults";
constexpr const char* kBackupFailed = "Falha ao fazer backup no banco de dados...";
constexpr const char* kZipFailed = "Falha ao compactar o backup...";
constexpr const char* kUploadPath = "/sync/v1/upload";

// Rows of random Base64 text in `table`: a dump of some size that deflate
// cannot shrink much.
void FillWithNoise(const char* table, int rows, int bytes) {
  std::mt19937 rng(42);
  store::Connection conn;
  for (int i = 0; i < rows; ++i) {
    QByteArray noise(bytes * 3 / 4, Qt::Uninitialized);
    for (auto& c : noise) c = static_cast<char>(rng());
    conn.Execute(std::string("insert into ") + table + " (SQLTEXT) values ('" +
                 noise.toBase64().toStdString() + "')");
  }
}

// While alive, no file of this process may grow past `bytes`; a write beyond
// fails with EFBIG instead of killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

class BackupDisk : public AppTest {
 protected:
  static void SetUpTestSuite() { FaultsDb::Start(); }

  // A window whose configuration poll accepted the client, with a pending
  // synchronisation that the user is about to start.
  AgentView& Ready() {
    auto& f = Create();
    f.agent.ConfigPollJob().Adopt(ClientConfig(kBanco));
    for (auto* t : {&f.agent.timerStatusSync(), &f.agent.timerConexaoAPI()})
      t->SetInterval(kByHand);
    return f;
  }
  int Uploads() const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.path == kUploadPath;
    return n;
  }
};

TEST_F(BackupDisk, FailedStageReportsItselfAndUploadsNothing) {
  FillWithNoise("sqllog", 100, 2000);  // about 200 KB of script
  server_.setHandler("DELETE", "/v1/requisicoes/delete", ConfigReply("{}"));
  server_.setHandler("POST", kUploadPath, ConfigReply(R"({"files":[{"status":"ok"}]})"));
  const QByteArray stale = "archive of an earlier run";

  struct Case {
    const char* name;
    std::function<void(const QString& backup)> prepare;
    const char* failure;
    rlim_t fileSizeLimit = 0;  // 0: none
  };
  const Case cases[] = {
      {"a file where the Backup folder should be",
       [](const QString& backup) {
         QFile f(backup);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
       },
       kBackupFailed},
      {"the script on a full disk",
       [&](const QString& backup) {
         ASSERT_TRUE(QDir().mkpath(backup));
         ASSERT_EQ(::symlink("/dev/full", (backup + "/" + kBanco + ".sql").toUtf8().constData()),
                   0);
         QFile old(backup + "/" + kBanco + ".zip");
         ASSERT_TRUE(old.open(QIODevice::WriteOnly));
         old.write(stale);
       },
       kBackupFailed},
      {"the script past the file size limit",
       [&](const QString& backup) {
         ASSERT_TRUE(QDir().mkpath(backup));
         QFile old(backup + "/" + kBanco + ".zip");
         ASSERT_TRUE(old.open(QIODevice::WriteOnly));
         old.write(stale);
       },
       kBackupFailed, 64 * 1024},
      {"a folder where the archive should be",
       [](const QString& backup) {
         ASSERT_TRUE(QDir().mkpath(backup + "/" + kBanco + ".zip/inside"));
       },
       kZipFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frm_.reset();
    server_.clearRequests();
    Exec("update config set SINCRONIZARWEB='N'");
    QDir(exeFolder_ + "Backup").removeRecursively();
    QFile::remove(exeFolder_ + "Backup");
    c.prepare(exeFolder_ + "Backup");
    auto& f = Ready();
    {
      std::optional<FileSizeLimit> limit;
      if (c.fileSizeLimit) limit.emplace(c.fileSizeLimit);
      f.agent.btSincronizarClick();
      Settle();
    }
    const auto notice = f.notices->LastNotice();
    EXPECT_EQ(notice.skin, "Office2007Pink");
    EXPECT_EQ(notice.caption, "Replicação");
    EXPECT_EQ(notice.text, QString(c.failure) + "!");
    EXPECT_EQ(f.lbStatus->Caption(), c.failure);
    EXPECT_EQ(Uploads(), 0);
    EXPECT_FALSE(f.agent.timerStatusSync().Enabled());
    EXPECT_EQ(Scalar("select SINCRONIZARWEB from config"), "S");
    QFile old(exeFolder_ + "Backup/" + kBanco + ".zip");
    if (old.open(QIODevice::ReadOnly)) {
      EXPECT_EQ(old.readAll(), stale);
    }
  }

  // With the folder fixed, the button starts a run that goes through.
  frm_.reset();
  QDir(exeFolder_ + "Backup").removeRecursively();
  auto& f = Ready();
  f.agent.btSincronizarClick();
  Settle();
  EXPECT_EQ(f.notices->LastNotice().text, "Replicação sendo realizada em segundo plano!");
  EXPECT_EQ(Uploads(), 1);
}

// The real program with its Backup folder on a small file system of its own
// (a tmpfs in a private mount namespace): full during the dump, or with room
// for the dump but not for the archive.
class BackupDiskFull : public FaultsDbTest {};

bool PrivateMountsWork() {
  ScratchFolder dir;
  return QProcess::execute("unshare", {"-m", "--propagation", "private", "sh", "-c",
                                       "mount -t tmpfs -o size=64k tmpfs \"$0\"", dir.Path()}) == 0;
}

TEST_F(BackupDiskFull, FullFileSystemStopsTheStage) {
  if (!PrivateMountsWork()) GTEST_SKIP() << "no private mount namespace with tmpfs here";
  Exec("update config set SINCRONIZARWEB='S'");
  FillWithNoise("sqllogam", 200, 4000);  // about 800 KB of script, 600 KB of archive

  // The sizes the program will need: the same backup made here. The script
  // is deflated into a temporary file while it is dumped, and the archive is
  // written beside that file before it goes.
  ScratchFolder scratch;
  {
    store::Connection conn;
    fullsync::ScriptBackup backup(scratch.Path().toStdString(), "x");
    backup.Dump(conn, fullsync::ListTables(conn), {});
    backup.Zip();
  }
  const qint64 page = 4096;
  const auto pages = [&](qint64 bytes) { return (bytes + page - 1) / page * page; };
  const qint64 scriptSize = QFileInfo(scratch.File("x.sql")).size();
  const qint64 zipSize = QFileInfo(scratch.File("x.zip")).size();
  ASSERT_GT(zipSize, 256 * 1024);

  struct Case {
    const char* name;
    qint64 room;
    const char* failure;
  } cases[] = {
      {"full during the dump", pages(scriptSize / 2), kBackupFailed},
      {"room for the dump, not for the archive",
       pages(scriptSize) + pages(zipSize) + pages(zipSize / 2), kZipFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    const HeaderList json = {{"Content-Type", "application/json"}};
    server.setHandler("GET", "/v1/config/pegardados", ConfigAnswer("1000", "50"));
    server.setHandler("DELETE", "/v1/requisicoes/delete", HttpReply{200, json, "{}"});
    server.setHandler("POST", kUploadPath, HttpReply{200, json, R"({"files":[{"status":"ok"}]})"});
    server.start();
    ScratchFolder dir;
    UnattendedAgent agent(SYNCORA_PROGRAM);
    ASSERT_TRUE(PrepareAgent(agent, dir, server.url("/v1/"), server.url("/sync/")));
    agent.RunThrough(
        {"unshare", "-m", "--propagation", "private", "sh", "-c",
         "mkdir -p \"$1/Backup\" && mount -t tmpfs -o size=$2 tmpfs \"$1/Backup\" && exec \"$3\"",
         "sh", agent.Folder(), QString::number(c.room)});
    ASSERT_TRUE(agent.Start());
    // The status comes right after the notice.
    EXPECT_TRUE(agent.WaitForLine(QString("lbStatus\t") + c.failure, std::chrono::seconds(60)))
        << agent.Errors().toStdString();
    EXPECT_TRUE(agent.Lines().contains(QString("notice\tOffice2007Pink\t") + c.failure + "!"));
    agent.Stop();
    server.stop();
    int uploads = 0;
    for (const auto& r : server.requests()) uploads += r.path == kUploadPath;
    EXPECT_EQ(uploads, 0);
    EXPECT_EQ(Scalar("select SINCRONIZARWEB from config"), "S");
    ExpectNoSecrets(agent);
  }
}

}  // namespace
}  // namespace syncora::test
