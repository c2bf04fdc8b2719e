// Configuration poll against an HTTPS test service: the request on the wire,
// how each answer sets the window, and the questions after it.
#include <QCheckBox>

#include "AppFixture.h"
#include "app/Configuration.h"
#include "platform/NoticePresenter.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "service/MemTable.h"

namespace syncora::test {
namespace {

constexpr const char* kGood =
    R"({"tempocriareq":"60000","tempoenviaeq":"1000","tempoconsultareq":"2000","pacote":"50",)"
    R"("msgretorno":"OK","banco":"nuvem_cliente","conectbanco":"true","errobanco":""})";

// The answer is read once into a Configuration, member by member: a member
// missing (or a "tempocriareq" that is no integer) stops the reading there;
// what was read before stays, the rest keeps its earlier value.
TEST(Configuration, ReadMemberByMember) {
  app::Configuration earlier;
  earlier.tempocriareq = 1000;
  earlier.pacote = "9";
  earlier.ClienteOK = true;
  earlier.conectbanco = app::CloudDb::Connected;
  earlier.banco = "antigo";

  service::MemTable good;
  good.Load(kGood);
  auto config = earlier;
  app::ReadConfiguration(good, config);
  EXPECT_EQ(config.tempocriareq, 60000);
  EXPECT_EQ(config.pacote, "50");
  EXPECT_TRUE(config.ClienteOK);
  EXPECT_EQ(config.conectbanco, app::CloudDb::Connected);
  EXPECT_EQ(config.banco, "nuvem_cliente");
  EXPECT_FALSE(config.CloudDatabaseUnknown());

  service::MemTable partial;
  partial.Load(R"({"tempocriareq":"","pacote":"5","banco":"x"})");
  config = earlier;
  EXPECT_THROW(app::ReadConfiguration(partial, config), service::FieldNotFound);
  EXPECT_FALSE(config.tempocriareq);  // empty: the interval stays as it is
  EXPECT_EQ(config.pacote, "5");
  EXPECT_FALSE(config.ClienteOK);                          // decided by the empty "tempocriareq"
  EXPECT_EQ(config.conectbanco, app::CloudDb::Connected);  // "conectbanco" missing
  EXPECT_EQ(config.banco, "antigo");

  service::MemTable notANumber;
  notANumber.Load(R"({"tempocriareq":"5 s","pacote":"5"})");
  config = earlier;
  EXPECT_THROW(app::ReadConfiguration(notANumber, config), std::invalid_argument);
  EXPECT_FALSE(config.tempocriareq);
  EXPECT_EQ(config.pacote, "9");
}

class ConfigPoll : public AppTest {
 protected:
  AgentView& Poll(const HttpReply& reply) {
    server_.setHandler("GET", "/v1/config/pegardados", reply);
    auto& f = frm_ ? *frm_ : Create();
    f.agent.timerConexaoAPI().SetEnabled(true);
    f.agent.timerConexaoAPITimer();
    Settle();
    return f;
  }
  QStringList LinesAfterStart() const { return frm_->memoLog->Lines().mid(3); }
};

TEST_F(ConfigPoll, RequestOnTheWire) {
  Poll(ConfigReply(kGood));
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto r = server_.requests()[0];
  EXPECT_EQ(r.requestLine, "GET /v1/config/pegardados?token=TOKEN-1&urlbanco=nuvem.test HTTP/1.1");
  EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(r.Header("Accept-Charset"), "utf-8, *;q=0.8");
  EXPECT_EQ(r.Header("Authorization"), "Basic bm9ydmlrOmt0NDE3MDkz");
  EXPECT_EQ(r.bodySize, 0u);
}

TEST_F(ConfigPoll, CompleteConfigurationStartsShipping) {
  auto& f = Poll(ConfigReply(kGood));
  EXPECT_FALSE(f.agent.timerConexaoAPI().Enabled());
  EXPECT_TRUE(f.agent.ConfigPollJob().Current().ClienteOK);
  EXPECT_TRUE(f.agent.ShippingJob().FluxoRequisicoes());
  EXPECT_TRUE(f.agent.timerCriaRequisicoes().Enabled());
  EXPECT_EQ(f.agent.timerCriaRequisicoes().Interval(), 60000);
  EXPECT_TRUE(f.btSincronizar->isEnabled());
  EXPECT_EQ(f.agent.ShippingJob().PacoteEnvio(), "50");
  EXPECT_EQ(f.agent.ConfigPollJob().BancoCliente(), "nuvem_cliente");
  EXPECT_EQ(f.agent.ConfigPollJob().Current().conectbanco, app::CloudDb::Connected);
  EXPECT_EQ(f.lbConexao->text(), "Servidor API conectado com sucesso...");
  EXPECT_EQ(f.lbCliente->text(), "Configurações recebidas - Banco nuvem conectado com sucesso!");
  const auto lines = LinesAfterStart();
  ASSERT_EQ(lines.size(), 9);
  EXPECT_TRUE(lines[0].startsWith("Entrou timer tentativa conexão - "));
  EXPECT_EQ(lines[1], kGood);
  EXPECT_EQ(lines.mid(2), (QStringList{"conexãobanco: true", "banco: nuvem_cliente",
                                       "tempocriareq: 60000", "tempoenviaeq: 1000",
                                       "tempoconsultareq: 2000", "pacote: 50", "msgretorno: OK"}));
  EXPECT_TRUE(f.notices->LastNotice().text.isEmpty());
}

TEST_F(ConfigPoll, AnswersThatLeaveShippingOff) {
  struct Case {
    const char* name;
    std::string json;
    bool clienteOk;
    app::CloudDb connect;
    QString lbCliente;
    int noticePicture;  // -1: no notice
  } cases[] = {
      {"msgretorno in lower case",
       R"({"tempocriareq":"5000","tempoenviaeq":"1","tempoconsultareq":"1","pacote":"5","msgretorno":"ok","banco":"b","conectbanco":"true","errobanco":""})",
       false, app::CloudDb::Connected, "ok - Banco nuvem conectado com sucesso!", -1},
      {"conectbanco TRUE and pacote empty",
       R"({"tempocriareq":"5000","tempoenviaeq":"1","tempoconsultareq":"1","pacote":"","msgretorno":"OK","banco":"b","conectbanco":"TRUE","errobanco":""})",
       false, app::CloudDb::Missing, "Configurações recebidas - Banco nuvem não existe!", 1},
      {"conectbanco JSON true and numbers",
       R"({"tempocriareq":5000,"tempoenviaeq":1,"tempoconsultareq":1,"pacote":100,"msgretorno":"OK","banco":"b","conectbanco":true,"errobanco":null})",
       true, app::CloudDb::Missing, "Configurações recebidas - Banco nuvem não existe!", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frm_.reset();
    dialogs_.shown.clear();
    auto& f = Poll(ConfigReply(c.json));
    EXPECT_EQ(f.agent.ConfigPollJob().Current().ClienteOK, c.clienteOk);
    EXPECT_EQ(f.agent.ConfigPollJob().Current().conectbanco, c.connect);
    EXPECT_EQ(f.lbCliente->text(), c.lbCliente);
    EXPECT_FALSE(f.agent.timerConexaoAPI().Enabled());
    EXPECT_EQ(f.btSincronizar->isEnabled(), c.clienteOk);
    EXPECT_EQ(f.agent.timerCriaRequisicoes().Enabled(), c.clienteOk);
    if (!c.clienteOk) {
      EXPECT_TRUE(f.memoLog->Lines().last().startsWith("Não conseguiu conexão - "));
    }
    const auto notice = f.notices->LastNotice();
    if (c.noticePicture < 0) {
      EXPECT_TRUE(notice.text.isEmpty());
    } else {
      EXPECT_EQ(notice.skin, "Office2007Pink");
      EXPECT_EQ(notice.picture, c.noticePicture);
      EXPECT_EQ(notice.caption, "Replicação");
      EXPECT_EQ(notice.text,
                "Erro nas configuraões do servidor nuvem!\rEntre em contato com o suporte.");
    }
    EXPECT_TRUE(dialogs_.shown.empty());
  }
}

TEST_F(ConfigPoll, PacoteZeroAndNumbersRead) {
  auto& f = Poll(ConfigReply(
      R"({"tempocriareq":"60000","tempoenviaeq":"1","tempoconsultareq":"1","pacote":"0","msgretorno":"OK","banco":"b","conectbanco":"true","errobanco":""})"));
  EXPECT_TRUE(f.agent.ConfigPollJob().Current().ClienteOK);
  EXPECT_EQ(f.agent.ShippingJob().PacoteEnvio(), "0");
}

TEST_F(ConfigPoll, FailuresKeepPolling) {
  struct Case {
    const char* name;
    HttpReply reply;
  } cases[] = {
      {"404 with HTML", ConfigReply("<html><body>Not found</body></html>", 404)},
      {"500", ConfigReply(R"({"erro":"x"})", 500)},
      {"broken JSON", ConfigReply(R"({"tempocriareq": )")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frm_.reset();
    auto& f = Poll(c.reply);
    EXPECT_TRUE(f.agent.timerConexaoAPI().Enabled());
    EXPECT_FALSE(f.agent.ConfigPollJob().Current().ClienteOK);
    EXPECT_EQ(f.lbConexao->text(), "Conectando com o servidor da API...");
    const auto lines = LinesAfterStart();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].startsWith("Não conseguiu conexão - "));
    EXPECT_TRUE(f.agent.ConfigPollJob().FluxoConexaoAPI());
  }
}

TEST_F(ConfigPoll, MissingMemberStopsThePollForGood) {
  auto& f = Poll(ConfigReply(R"({"tempocriareq":"60000","pacote":"5"})"));
  EXPECT_FALSE(f.agent.timerConexaoAPI().Enabled());
  EXPECT_EQ(f.agent.ShippingJob().PacoteEnvio(), "5");
  EXPECT_EQ(f.agent.timerCriaRequisicoes().Interval(), 60000);
  EXPECT_EQ(f.lbConexao->text(), "Conectando com o servidor da API...");  // no presenter
  EXPECT_TRUE(f.agent.ConfigPollJob().FluxoConexaoAPI());
}

TEST_F(ConfigPoll, RequestErrorIsLogged) {
  Create();
  server_.stop();
  frm_->agent.timerConexaoAPI().SetEnabled(true);
  frm_->agent.timerConexaoAPITimer();
  Settle();
  const auto lines = LinesAfterStart();
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[1].startsWith("REST request failed: ")) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].startsWith("Não conseguiu conexão - "));
  EXPECT_TRUE(frm_->agent.timerConexaoAPI().Enabled());
}

TEST_F(ConfigPoll, TokenRules) {
  WriteAgentIni("[APIREPLICADOR]\nTOKEN=\n");
  auto& f = Create();
  f.agent.timerConexaoAPI().SetEnabled(true);
  f.agent.timerConexaoAPITimer();
  Settle();
  EXPECT_EQ(f.lbCliente->text(), "Token inválido!");
  EXPECT_FALSE(f.agent.timerConexaoAPI().Enabled());
  EXPECT_EQ(f.memoLog->Lines().size(), 3);
  EXPECT_EQ(server_.requestCount(), 0u);

  // A token of blanks passes the check, but the parameter does not go out.
  frm_.reset();
  WriteAgentIni("[APIREPLICADOR]\nTOKEN=\"   \"\n");
  Poll(ConfigReply(kGood));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/v1/config/pegardados?urlbanco=nuvem.test");
}

TEST_F(ConfigPoll, TickWhileAPollIsInFlightOnlyLogs) {
  HttpReply slow = ConfigReply(kGood);
  slow.delay = std::chrono::milliseconds(1500);
  server_.setHandler("GET", "/v1/config/pegardados", slow);
  auto& f = Create();
  f.agent.timerConexaoAPI().SetEnabled(true);
  f.agent.timerConexaoAPITimer();
  f.agent.timerConexaoAPITimer();  // before the first worker got going
  ASSERT_TRUE(server_.waitForRequests(1));
  f.agent.timerConexaoAPITimer();
  Settle();
  EXPECT_EQ(server_.requestCount(), 1u);
  const auto lines = LinesAfterStart();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].startsWith("Entrou timer tentativa conexão - "));
}

TEST_F(ConfigPoll, MissingCloudDatabaseAsksToCreateIt) {
  const std::string json =
      R"({"tempocriareq":"60000","tempoenviaeq":"1","tempoconsultareq":"1","pacote":"5","msgretorno":"OK","banco":"nuvem_x","conectbanco":"false","errobanco":"SQLSTATE[HY000] [1049] #42000Unknown database 'nuvem_x'"})";
  dialogs_.answer = false;
  auto& f = Poll(ConfigReply(json));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].kind, "question");
  EXPECT_EQ(dialogs_.shown[0].caption, "Comandex Replication");
  EXPECT_EQ(dialogs_.shown[0].text, "Banco de dados nuvem não criado, deseja criar agora?");
  EXPECT_TRUE(f.memoLog->Lines().contains(
      "errobanco: SQLSTATE[HY000] [1049] #42000Unknown database 'nuvem_x'"));
  EXPECT_FALSE(f.agent.ShippingJob().FluxoRequisicoes());
  EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
  EXPECT_EQ(Scalar("select SINCRONIZARWEB from config"), "N");

  // Yes starts the full synchronisation.
  frm_.reset();
  dialogs_.shown.clear();
  dialogs_.answer = true;
  server_.clearRequests();
  server_.setHandler("DELETE", "/v1/requisicoes/delete", ConfigReply("apagado", 500));
  Poll(ConfigReply(json));
  EXPECT_EQ(Scalar("select SINCRONIZARWEB from config"), "S");
  Settle();
  EXPECT_TRUE(server_.waitForRequests(2));
  EXPECT_EQ(server_.requests()[1].method, "DELETE");
}

TEST_F(ConfigPoll, PendingSynchronisationAsksToContinue) {
  Exec("update config set SINCRONIZARWEB='S'");
  auto& f = Poll(ConfigReply(kGood));
  EXPECT_TRUE(f.agent.ConfigPollJob().Current().ClienteOK);
  EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
  EXPECT_FALSE(f.agent.ShippingJob().FluxoRequisicoes());
  EXPECT_TRUE(f.memoLog->Lines().last().startsWith("Não conseguiu conexão - "));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, "Deseja continuar com o sincronismo do banco?");
}

}  // namespace
}  // namespace syncora::test
