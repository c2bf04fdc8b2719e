// The check of the cloud copy against a service that does not offer it (the
// production service answers 404 to the results request).
#include "AppFixture.h"
#include "app/CloudCheck.h"
#include "check/CopyCheck.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"

namespace syncora::test {
namespace {

class CloudCheckJob : public AppTest {};

TEST_F(CloudCheckJob, ServiceWithoutTheCheckLeavesItOffAndWritesNothing) {
  server_.setHandler("GET", "/v1/conferencia", HttpReply{404, {}, "Not Found"});
  auto& f = Create();
  f.agent.ConfigPollJob().Adopt(ClientConfig());
  ASSERT_TRUE(f.agent.ShippingJob().Enabled());
  for (int i = 0; i < 3; ++i) {
    f.agent.timerConferenciaTimer();
    Settle();
  }
  EXPECT_TRUE(f.agent.CloudCheckJob().Unavailable());
  EXPECT_EQ(f.agent.timerConferencia().Enabled(), false);
  EXPECT_EQ(CountRows("sqllog"), 0);
  int asked = 0;
  for (const auto& r : server_.requests())
    if (r.path.rfind("/v1/conferencia", 0) == 0) ++asked;
  EXPECT_EQ(asked, 1);
  int logged = 0;
  for (const QString& line : f.memoLog->Lines())
    if (line.startsWith("Conferência da cópia na nuvem desligada: o serviço não a oferece"))
      ++logged;
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(f.lbConferencia->text(), "");
}

TEST(CloudCheckLine, SaysWhatThePassFound) {
  check::PassVerdict equal{5, {}, {}};
  EXPECT_EQ(app::CloudCheck::PassLine(equal, "12:03"),
            "Cópia na nuvem conferida 12:03 — 5 tabelas iguais");
  check::PassVerdict differs{6, {{"pedidos", "1000", "2000"}, {"semchave", "", ""}}, {"semchave"}};
  EXPECT_EQ(app::CloudCheck::PassLine(differs, "12:03"),
            "Cópia na nuvem conferida 12:03 — difere: pedidos (1000, 2000], semchave (sem chave "
            "primária, não reparadas: semchave)");
}

}  // namespace
}  // namespace syncora::test
