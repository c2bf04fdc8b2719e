// The end of the message loop: what is still in flight when "Fechar" ends the
// loop finishes, but nothing new starts, nobody is asked anything and no
// timer comes back.
#include <QCoreApplication>
#include <QDir>

#include "AppFixture.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"

namespace syncora::test {
namespace {

constexpr const char* kGood =
    R"({"tempocriareq":"1","tempoenviaeq":"1000","tempoconsultareq":"2000","pacote":"50",)"
    R"("msgretorno":"OK","banco":"nuvem_cliente","conectbanco":"true","errobanco":""})";

class Shutdown : public AppTest {
 protected:
  static std::string Mark() { return Scalar("select SINCRONIZARWEB from config"); }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  void ExpectEveryTimerStopped(AgentView& f) {
    for (auto* t : {&f.agent.timerConexaoAPI(), &f.agent.timerCriaRequisicoes(),
                    &f.agent.timerStatusSync(), &f.agent.timerChecaAtualizacao()}) {
      SCOPED_TRACE(t->objectName().toStdString());
      EXPECT_FALSE(t->Enabled());
      EXPECT_TRUE(t->Stopped());
    }
  }
};

// A configuration answer arriving after the loop ended: with a pending
// synchronisation it would ask to continue it (and on Yes mark it and send the
// deletion); without one it would start shipping every millisecond.
TEST_F(Shutdown, ConfigurationAnswerAfterTheLoopEnded) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "pending synchronisation" : "shipping would start");
    Exec(std::string("update config set SINCRONIZARWEB='") + (pending ? "S" : "N") + "'");
    Exec("insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=1')");
    HttpReply slow = ConfigReply(kGood);
    slow.delay = std::chrono::milliseconds(500);
    server_.setHandler("GET", "/v1/config/pegardados", slow);
    server_.clearRequests();
    dialogs_.shown.clear();
    dialogs_.answer = true;
    frm_.reset();
    auto& f = Create(true);
    f.agent.timerChecaAtualizacao().SetEnabled(false);
    f.agent.timerConexaoAPITimer();
    ASSERT_TRUE(server_.waitForRequests(1));
    f.agent.Shutdown();
    Settle();
    QCoreApplication::processEvents();
    Settle();

    EXPECT_TRUE(dialogs_.shown.empty());
    EXPECT_EQ(Paths(), std::vector<std::string>{"GET /v1/config/pegardados"});
    EXPECT_EQ(Mark(), pending ? "S" : "N");
    ExpectEveryTimerStopped(f);
    ResetAgentTables();
  }
}

// The service agreed to the deletion after the loop ended: the backup does not
// start; the mark stays for the next start to offer.
TEST_F(Shutdown, DeletionAnsweredAfterTheLoopEnded) {
  HttpReply slow = ConfigReply("{}");
  slow.delay = std::chrono::milliseconds(500);
  server_.setHandler("DELETE", "/v1/requisicoes/delete", slow);
  auto& f = Create();
  f.agent.ConfigPollJob().Adopt(ClientConfig());
  f.agent.btSincronizarClick();
  ASSERT_TRUE(server_.waitForRequests(1));
  f.agent.Shutdown();
  Settle();
  QCoreApplication::processEvents();
  Settle();

  EXPECT_EQ(Paths(), std::vector<std::string>{"DELETE /v1/requisicoes/delete"});
  EXPECT_FALSE(QDir(exeFolder_ + "Backup").exists());
  EXPECT_EQ(Mark(), "S");
  EXPECT_FALSE(f.agent.SyncInFlight());
  ExpectEveryTimerStopped(f);
  // A click after the end starts nothing either.
  f.agent.btSincronizarClick();
  Settle();
  EXPECT_EQ(server_.requestCount(), 1u);
}

}  // namespace
}  // namespace syncora::test
