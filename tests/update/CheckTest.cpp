// The update check against the private MariaDB server (company data in the
// table config) and an HTTPS update service on loopback.
#include <QRegularExpression>

#include "support/TestDb.h"
#include "update/UpdateFixture.h"

namespace syncora::update::test {
namespace {

const QString kStamp = QStringLiteral(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
const std::string kCnpj = "12345678000190";

class CheckTest : public UpdateFixture {
 protected:
  static void SetUpTestSuite() { syncora::test::EnsureTestDb(); }

  void SetUp() override {
    UpdateFixture::SetUp();
    // One config row: CNPJ 12345678000190, "Cantina do Porto", "Cantina do
    // Porto Restaurante Ltda".
    syncora::test::ResetAgentTables();
    service_.start();
    host_.url = QString::fromStdString(service_.url("/v1/"));
  }

  void TearDown() override {
    service_.stop();
    UpdateFixture::TearDown();
  }

  // One row, or none at all when every value is nullopt.
  static void SetCompany(std::optional<std::string> cnpj, std::optional<std::string> empresa,
                         std::optional<std::string> razao) {
    auto sql = [](const std::optional<std::string>& v) {
      return v ? "'" + *v + "'" : std::string("NULL");
    };
    std::string text = "DELETE FROM config;";
    if (cnpj || empresa || razao)
      text += "INSERT INTO config (CNPJ, EMPRESA, RAZAOSOCIAL) VALUES (" + sql(cnpj) + ", " +
              sql(empresa) + ", " + sql(razao) + ");";
    syncora::test::Exec(text);
  }

  void Answer(int status, std::string body) {
    service_.setHandler("GET", "/v1/atualizacoes/checar",
                        HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)});
  }

  TestHttpServer service_;  // HTTPS with the test authority
};

TEST_F(CheckTest, SendsCompanyDataInTheQueryWithTheServiceConventions) {
  // Stored through the connection's own character set, whatever it is.
  syncora::test::Exec(
      "UPDATE config SET EMPRESA = CONCAT('Cantina do Porto ', _utf8mb4 X'E282AC'),"
      " RAZAOSOCIAL = CONCAT('Cantina ', _utf8mb4 X'26', ' Filhos Raz', _utf8mb4 X'C3A36F')");
  Answer(200, R"({"versao":"20230715"})");

  form_->ChecarAtualizacao();

  ASSERT_EQ(service_.requestCount(), 1u);
  const auto r = service_.requests().front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target,
            "/v1/atualizacoes/checar?programa=SYNCORA&token=12345678000190&versao=20230601"
            "&fantasia=Cantina+do+Porto+%E2%82%AC&razaosocial=Cantina+%26+Filhos+Raz%C3%A3o&cnpj="
            "12345678000190");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("Authorization"), "Basic bm9ydmlrOmt0NDE3MDkz");  // norvik:kt417093
  EXPECT_EQ(r.bodySize, 0u);
  EXPECT_TRUE(host_.log.isEmpty());
  EXPECT_EQ(download_.requestCount(), 0u);
}

struct MissingData {
  const char* name;
  std::optional<std::string> cnpj, empresa, razao;
};
void PrintTo(const MissingData& c, std::ostream* os) {
  *os << c.name;
}

class MissingDataTest : public CheckTest, public ::testing::WithParamInterface<MissingData> {};

TEST_P(MissingDataTest, LogsTheAlertAndSendsNothing) {
  const MissingData& c = GetParam();
  SetCompany(c.cnpj, c.empresa, c.razao);
  Answer(200, R"({"descricao":"x","versao":"20230715"})");

  form_->ChecarAtualizacao();

  ASSERT_EQ(host_.log.size(), 1);
  EXPECT_TRUE(
      QRegularExpression(
          "^" + kStamp +
          QStringLiteral(
              R"( \| /atualizacoes/checar \| Alerta: Verificar todos os dados no Comandex, menu )"
              R"(Sistema --> Configurações --> Dados\. Definir CNPJ, Fantasia e Razão Social\.$)"))
          .match(host_.log.front())
          .hasMatch())
      << host_.log.front().toStdString();
  EXPECT_EQ(service_.requestCount(), 0u);
  EXPECT_EQ(download_.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Config, MissingDataTest,
    ::testing::Values(MissingData{"EmpresaEmpty", kCnpj, "", "Cantina do Porto Restaurante Ltda"},
                      MissingData{"RazaoSocialNull", kCnpj, "Cantina do Porto", std::nullopt},
                      MissingData{"CnpjEmpty", "", "Cantina do Porto",
                                  "Cantina do Porto Restaurante Ltda"},
                      MissingData{"NoRow", std::nullopt, std::nullopt, std::nullopt}),
    ByName());

struct ServiceAnswer {
  const char* name;
  int status;
  std::string body;
  std::string download;  // the folder asked for, or "" when nothing may be installed
  QString refusal = {};  // the logged reason when the announced release is refused
};
void PrintTo(const ServiceAnswer& c, std::ostream* os) {
  *os << c.name;
}

class ServiceAnswerTest : public CheckTest, public ::testing::WithParamInterface<ServiceAnswer> {};

// The download server has no release here, so an announced version ends at
// its missing signature, with the old version kept; a version that is not
// newer than the running one is not even downloaded.
TEST_P(ServiceAnswerTest, InstallsOnlyWhatIsAnnounced) {
  const ServiceAnswer& c = GetParam();
  Answer(c.status, c.body);

  form_->ChecarAtualizacao();

  EXPECT_EQ(service_.requestCount(), 1u);
  if (c.download.empty()) {
    EXPECT_EQ(download_.requestCount(), 0u);
  } else {
    ASSERT_EQ(download_.requestCount(), 1u);
    EXPECT_EQ(download_.requests().front().target,
              "/Arquivos/Update/syncora/" + c.download + "/Syncora.zip.sig");
    EXPECT_EQ(form_->VersaoNova.toStdString(), c.download);
  }
  ExpectOldVersionKept(c.refusal);
  EXPECT_FALSE(QFileInfo::exists(App("UpdateTMP")));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceAnswerTest,
    ::testing::Values(
        ServiceAnswer{"Announced", 200, R"({"descricao":"Nova versão","versao":"20230715"})",
                      "2023.07.15", "sem assinatura"},
        ServiceAnswer{"DescricaoNull", 200, R"({"descricao":null,"versao":"20230715"})",
                      "2023.07.15", "sem assinatura"},
        ServiceAnswer{"RunningVersionAnnounced", 200, R"({"descricao":"x","versao":"20230601"})",
                      "", "a versão 2023.06.01 não é mais nova que a versão em uso 20230601"},
        ServiceAnswer{"OlderVersionAnnounced", 200, R"({"descricao":"x","versao":"20230501"})", "",
                      "a versão 2023.05.01 não é mais nova"},
        ServiceAnswer{"VersaoAsNumber", 200, R"({"descricao":"x","versao":20230715})", "2023.07.15",
                      "sem assinatura"},
        ServiceAnswer{"ShortVersao", 200, R"({"descricao":"x","versao":"2023"})", "",
                      "versão anunciada malformada (\"2023..\")"},
        ServiceAnswer{"NoDescricao", 200, R"({"versao":"20230715"})", ""},
        ServiceAnswer{"NoVersao", 200, R"({"descricao":"x"})", ""},
        ServiceAnswer{"VersaoNull", 200, R"({"descricao":"x","versao":null})", ""},
        ServiceAnswer{"Status500", 500, R"({"descricao":"x","versao":"20230715"})", ""},
        ServiceAnswer{"Status404Html", 404, "<html><body>Not found</body></html>", ""},
        ServiceAnswer{"NotJson", 200, "<html>descricao</html>", ""},
        ServiceAnswer{"BrokenJson", 200, R"({"descricao":"x","versao":)", ""},
        ServiceAnswer{"Array", 200, R"([{"descricao":"x","versao":"20230715"}])", ""}),
    ByName());

TEST_F(CheckTest, LogsTheErrorWhenTheServiceCannotBeReached) {
  service_.stop();  // the port is free again: the connection is refused

  form_->ChecarAtualizacao();

  ASSERT_EQ(host_.log.size(), 1);
  EXPECT_TRUE(
      QRegularExpression(
          "^" + kStamp +
          R"( \| /atualizacoes/checar \| Token: 12345678000190 \| Erro: REST request failed: .+$)")
          .match(host_.log.front())
          .hasMatch())
      << host_.log.front().toStdString();
  EXPECT_EQ(download_.requestCount(), 0u);
  EXPECT_EQ(host_.terminations, 0);
}

TEST_F(CheckTest, EndsQuietlyWhenTheDatabaseCannotBeReached) {
  {
    syncora::test::ScopedSetting socket("SYNCORA_DB_SOCKET", root_.File("no.sock").toStdString());
    syncora::test::ScopedSetting port("SYNCORA_DB_PORT", "1");
    Answer(200, R"({"descricao":"x","versao":"20230715"})");

    form_->ChecarAtualizacao();
  }
  EXPECT_TRUE(host_.log.isEmpty());
  EXPECT_EQ(service_.requestCount(), 0u);
}

// The whole way: the service announces a version, the check installs it.
TEST_F(CheckTest, AnnouncedVersionIsInstalled) {
  Answer(200, R"({"descricao":"Correções","versao":"20230715"})");
  ServeArchive("2023.07.15", MakeZip({{"Syncora", kNewProgram, kRegular644}}));

  form_->ChecarAtualizacao();

  EXPECT_EQ(ReadAll(App("Syncora")), kNewProgram);
  EXPECT_EQ(ReadAll(App("Backup/20230601/Syncora")), kOldProgram);
  EXPECT_EQ(WaitForStart(), "UPDATE\n");
  EXPECT_EQ(host_.terminations, 1);
  EXPECT_TRUE(host_.log.isEmpty());
}

}  // namespace
}  // namespace syncora::update::test
