// The main window's check of its cloud copy against the reference cloud, its
// timers driven by hand: what a drift shows and what a repaired copy shows.
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "CheckKit.h"
#include "CloudFixture.h"
#include "app/CloudCheck.h"
#include "platform/NoticePresenter.h"
#include "platform/Settings.h"
#include "platform/StatusWidgets.h"
#include "platform/TrayIcon.h"

namespace syncora::test {
namespace {

class WindowCheck : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    MakeRestaurantAndCopy();
    SetApiUrl(CheckApiUrl());
    WriteAgentIni(std::string("[APIREPLICADOR]\r\nTOKEN=") + cloudtest::kTokenA + "\r\n");
  }
  void TearDown() override {
    AppTest::TearDown();
    DropRestaurantAndCopy();
  }
};

TEST_F(WindowCheck, DriftRaisesANoticeAndTheRepairedCopyReadsEqual) {
  CheckTest::InCopy("UPDATE pedidos SET GARCOM = 'Bia' WHERE CODIGO = 6");
  auto& f = Create();
  f.agent.ConfigPollJob().Adopt(ClientConfig(QString::fromStdString(CheckTest::Copy())));
  ASSERT_TRUE(f.agent.ShippingJob().Enabled());
  for (int i = 0; i < 200 && f.lbConferencia->text().isEmpty(); ++i) {
    f.agent.timerConferenciaTimer();
    Settle();
    f.agent.timerCriaRequisicoesTimer();
    Settle();
  }
  const auto notice = f.notices->LastNotice();
  EXPECT_EQ(notice.text.toStdString(), "Cópia na nuvem difere do banco local: pedidos");
  EXPECT_EQ(notice.skin.toStdString(), "Office2007Pink");
  EXPECT_TRUE(f.lbConferencia->text().endsWith(" — 5 tabelas iguais"))
      << f.lbConferencia->text().toStdString();
  EXPECT_TRUE(f.trayIcon->ToolTip().endsWith("\n" + f.lbConferencia->text()))
      << f.trayIcon->ToolTip().toStdString();
}

}  // namespace
}  // namespace syncora::test
