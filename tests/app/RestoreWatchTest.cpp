// The watch over the cloud restore: the status request on the wire, what each
// answer shows, polls that overlap, and the completion that marks the local
// config table even after the database server was restarted underneath the
// long-lived connection.
#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "AppFixture.h"
#include "platform/NoticePresenter.h"
#include "platform/ProgressBar.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "store/Connection.h"
#include "support/Wait.h"

#ifndef SYNCORA_SOURCE_DIR
#error "SYNCORA_SOURCE_DIR must name the source tree"
#endif

namespace syncora::test {
namespace {

constexpr const char* kStatusPath = "/v1/sincronismo/restaurar/status";
constexpr const char* kUploading = "Realizando sincronização...";
constexpr const char* kRestored = "Banco de dados restaurado com sucesso na nuvem!";
constexpr const char* kStatusError = "Erro ao solicitar status do progresso da demanda de restore!";

class RestoreWatch : public AppTest {
 protected:
  // A window whose upload was just accepted: the synchronisation is marked,
  // the bar shows the bytes sent, and the restore watch runs (its ticks are
  // driven by hand).
  AgentView& Watching() {
    Exec("update config set SINCRONIZARWEB='S'");
    auto& f = Create();
    auto config = ClientConfig();
    config.ClienteOK = false;  // shipping stays off
    f.agent.ConfigPollJob().Adopt(config);
    f.agent.ConfigPollJob().SetSincroBanco(true);
    f.agent.timerConexaoAPI().SetInterval(3600000);
    f.agent.timerStatusSync().SetInterval(3600000);
    f.agent.RestoreWatchJob().Start(0);
    f.tabs->SelectTab(1);
    f.lbStatus->SetCaption(kUploading);
    f.lbPercentualFile->SetShown(false);
    f.lbPercentualFile->SetCaption("");
    f.progressBar->SetMaximum(5000);
    f.progressBar->SetPosition(5000);
    f.notices->SetSkin("Office2007Pink");
    return f;
  }
  void Answer(int status, const std::string& body) {
    server_.setHandler("GET", kStatusPath, ConfigReply(body, status));
  }
  void Poll() {
    frm_->agent.timerStatusSyncTimer();
    Settle();
  }
  static std::string Mark() { return Scalar("select SINCRONIZARWEB from config"); }
};

TEST_F(RestoreWatch, RequestOnTheWire) {
  Answer(200, R"({"progresso":10,"acao":"RESTORE"})");
  Watching();
  Poll();
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto r = server_.requests()[0];
  EXPECT_EQ(
      r.requestLine,
      "GET /v1/sincronismo/restaurar/status?bancocliente=nuvem_cliente&token=TOKEN-1 HTTP/1.1");
  EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(r.Header("Authorization"), "Basic bm9ydmlrOmt0NDE3MDkz");
  EXPECT_EQ(r.bodySize, 0u);
}

TEST_F(RestoreWatch, WhatEachAnswerShows) {
  struct Case {
    const char* name;
    int status;  // 0: nothing answers
    std::string body;
    qint64 bar;       // bar position afterwards (maximum 100 once an answer was shown)
    QString percent;  // lbPercentualFile
    bool percentShown;
    QString statusText;  // lbStatus
    bool watching;       // timerStatusSync still enabled
    bool completed;
  } cases[] = {
      {"0 RESTORE", 200, R"({"progresso":0,"acao":"RESTORE"})", 0, "0 / 100", true,
       "Restaurando o banco de dados...", true, false},
      {"99 MYISAM_TO_INNODB", 200, R"({"progresso":99,"acao":"MYISAM_TO_INNODB"})", 99, "99 / 100",
       true, "Convertendo banco para InnoDB...", true, false},
      {"50 restore in lower case", 200, R"({"progresso":50,"acao":"restore"})", 50, "50 / 100",
       true, kUploading, true, false},
      {"100", 200, R"({"progresso":100,"acao":"RESTORE"})", 100, "100 / 100", false, kRestored,
       false, true},
      {"101", 200, R"({"progresso":101,"acao":"RESTORE"})", 101, "101 / 100", false, kUploading,
       true, false},
      {"-1", 200, R"({"progresso":-1,"acao":"RESTORE"})", -1, "-1 / 100", false, kUploading, true,
       false},
      {"500", 500, R"({"erro":"restore"})", 5000, "", false, kStatusError, false, false},
      {"404", 404, "<html>not found</html>", 5000, "", false, kUploading, true, false},
      {"no network", 0, "", 5000, "", false, kUploading, true, false},
      // The presenter stops at the first member it cannot read; what it had
      // set stays.
      {"no acao", 200, R"({"progresso":42})", 42, "42 / 100", false, kUploading, true, false},
      {"progresso not a number", 200, R"({"progresso":"muito","acao":"RESTORE"})", 5000, "", false,
       kUploading, true, false},
      {"not JSON", 200, "restaurando", 5000, "", false, kUploading, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body);
    frm_.reset();
    SetApiUrl(c.status == 0 ? "https://127.0.0.1:1/v1/" : "");
    auto& f = Watching();
    const auto log = f.memoLog->Lines();
    Poll();

    EXPECT_EQ(f.progressBar->Position(), c.bar);
    EXPECT_EQ(f.progressBar->Maximum(), c.percent.isEmpty() ? 5000 : 100);
    EXPECT_EQ(f.lbPercentualFile->Caption(), c.percent);
    EXPECT_EQ(f.lbPercentualFile->Shown(), c.percentShown);
    EXPECT_EQ(f.lbStatus->Caption(), c.statusText);
    EXPECT_EQ(f.agent.timerStatusSync().Enabled(), c.watching);
    EXPECT_EQ(f.memoLog->Lines(), log);  // the watch never logs

    const auto notice = f.notices->LastNotice();
    EXPECT_EQ(Mark(), c.completed ? "N" : "S");
    EXPECT_EQ(f.agent.ConfigPollJob().SincroBanco(), !c.completed);
    EXPECT_EQ(f.agent.timerConexaoAPI().Enabled(), c.completed);
    EXPECT_EQ(f.tabs->currentIndex(), c.completed ? 0 : 1);
    if (c.completed) {
      EXPECT_EQ(notice.skin, "iMaginary");
      EXPECT_EQ(notice.caption, "Replicação");
      EXPECT_EQ(notice.text, "Sincronização realizada com sucesso!");
      EXPECT_EQ(notice.picture, 0);
    } else {
      EXPECT_TRUE(notice.text.isEmpty()) << notice.text.toStdString();
    }
  }
}

// Holds the first status poll's answer until Open(); later polls pass.
struct Gate {
  std::atomic<int> entered{0};
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // True for the first poll, after it was held.
  bool HoldFirst() {
    if (entered++ > 0) return false;
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    return true;
  }
  void Open() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Polls are not gated: a poll waiting for its answer does not hold back the
// next one, and every answer is shown when it arrives, also after the watch
// was stopped.
TEST_F(RestoreWatch, OverlappingPollsAreEachShown) {
  auto gate = std::make_shared<Gate>();
  server_.setHandler("GET", kStatusPath, [gate](const RecordedRequest&) -> HttpReply {
    if (!gate->HoldFirst()) return ConfigReply("erro", 500);
    return ConfigReply(R"({"progresso":60,"acao":"MYISAM_TO_INNODB"})");
  });
  auto& f = Watching();
  f.agent.timerStatusSyncTimer();
  ASSERT_TRUE(server_.waitForRequests(1));
  f.agent.timerStatusSyncTimer();
  // The second answer (500) is shown while the first poll still waits.
  EXPECT_TRUE(WaitUntil([&] { return !f.agent.timerStatusSync().Enabled(); }, 60s));
  EXPECT_EQ(f.lbStatus->Caption(), kStatusError);
  gate->Open();
  Settle();

  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_FALSE(f.agent.timerStatusSync().Enabled());
  EXPECT_EQ(f.lbStatus->Caption(), "Convertendo banco para InnoDB...");
  EXPECT_EQ(f.progressBar->Position(), 60);
  EXPECT_EQ(f.lbPercentualFile->Caption(), "60 / 100");
  EXPECT_EQ(Mark(), "S");
}

// A late "100" (a slow poll answering after completion) is shown but completes
// nothing again, nor the synchronisation started meanwhile: its mark stays.
TEST_F(RestoreWatch, LateHundredCompletesOnlyOnce) {
  auto gate = std::make_shared<Gate>();
  server_.setHandler("GET", kStatusPath, [gate](const RecordedRequest&) -> HttpReply {
    gate->HoldFirst();
    return ConfigReply(R"({"progresso":100,"acao":"MYISAM_TO_INNODB"})");
  });
  auto& f = Watching();
  f.agent.timerStatusSyncTimer();
  ASSERT_TRUE(server_.waitForRequests(1));
  f.agent.timerStatusSyncTimer();
  ASSERT_TRUE(WaitUntil([&] { return Mark() == "N"; }, 60s, {.every = 10ms}));
  EXPECT_TRUE(f.agent.timerConexaoAPI().Enabled());

  // A new synchronisation starts (its deletion waits for an answer) ...
  HttpReply slow = ConfigReply("recusado", 500);
  slow.delay = std::chrono::milliseconds(300);
  server_.setHandler("DELETE", "/v1/requisicoes/delete", slow);
  f.agent.timerConexaoAPI().SetEnabled(false);
  f.notices->SetSkin("Office2007Pink");
  f.agent.btSincronizarClick();
  ASSERT_EQ(Mark(), "S");
  // ... when the first poll's "100" finally arrives.
  gate->Open();
  Settle();

  EXPECT_EQ(f.lbStatus->Caption(), "Falha na sincronização...");
  EXPECT_EQ(Mark(), "S");
  EXPECT_FALSE(f.agent.timerConexaoAPI().Enabled());
  EXPECT_NE(f.notices->LastNotice().text, "Sincronização realizada com sucesso!");
}

// A late "100" of a watch that a new synchronisation replaced paints nothing
// over what the tab now says of the new one.
TEST_F(RestoreWatch, LateAnswerOfAReplacedWatchShowsNothing) {
  auto gate = std::make_shared<Gate>();
  server_.setHandler("GET", kStatusPath, [gate](const RecordedRequest&) -> HttpReply {
    gate->HoldFirst();
    return ConfigReply(R"({"progresso":100,"acao":"RESTORE"})");
  });
  auto& f = Watching();
  f.agent.timerStatusSyncTimer();
  ASSERT_TRUE(server_.waitForRequests(1));
  // A new synchronisation replaces the watch and tells of its backup.
  f.agent.RestoreWatchJob().Replace();
  f.lbStatus->SetCaption("Realizando backup...");
  f.progressBar->SetPosition(0);
  gate->Open();
  Settle();

  EXPECT_EQ(f.lbStatus->Caption(), "Realizando backup...");
  EXPECT_EQ(f.progressBar->Position(), 0);
  EXPECT_EQ(f.lbPercentualFile->Caption(), "");
  EXPECT_EQ(Mark(), "S");
}

// scripts/db.sh instance of the server the tests use, from its socket path
// (.run/db-<instance>/mysqld.sock).
std::string DbInstance() {
  const char* socket = std::getenv("SYNCORA_DB_SOCKET");
  const QString folder =
      socket ? QFileInfo(QString::fromLocal8Bit(socket)).dir().dirName() : QString();
  return folder.startsWith("db-") ? folder.mid(3).toStdString() : "test";
}

int DbScript(const std::string& command) {
  const std::string line = "bash '" SYNCORA_SOURCE_DIR "/scripts/db.sh' " + command + " '" +
                           DbInstance() + "' >/dev/null 2>&1";
  return std::system(line.c_str());
}

TEST_F(RestoreWatch, CompletionAfterTheDatabaseServerRestarted) {
  // The server is up again at the end whatever happens in between.
  struct Restart {
    ~Restart() { DbScript("start"); }
  } guard;
  Answer(200, R"({"progresso":100,"acao":"MYISAM_TO_INNODB"})");
  auto& f = Watching();
  ASSERT_TRUE(f.agent.BancoLocal());
  ASSERT_EQ(DbScript("stop"), 0);
  ASSERT_EQ(DbScript("start"), 0);
  // The long-lived connection did not survive the restart.
  EXPECT_THROW(f.agent.BancoLocal()->Execute("select 1"), store::DbError);

  Poll();
  EXPECT_EQ(f.lbStatus->Caption(), kRestored);
  EXPECT_EQ(Mark(), "N");
  EXPECT_FALSE(f.agent.ConfigPollJob().SincroBanco());
  EXPECT_TRUE(f.agent.timerConexaoAPI().Enabled());
  EXPECT_EQ(f.tabs->currentIndex(), 0);
}

}  // namespace
}  // namespace syncora::test
