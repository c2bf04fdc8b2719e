// The backlog at a glance: the tray hint after each shipping run, the alert
// for a backlog left waiting, and the log on disk beside the program.
#include <QDir>
#include <QFile>

#include "AppFixture.h"
#include "app/BacklogMonitor.h"
#include "platform/NoticePresenter.h"
#include "platform/StatusWidgets.h"
#include "platform/TrayIcon.h"

namespace syncora::test {
namespace {

using app::BacklogMonitor;
using std::chrono::minutes;

TEST(BacklogMonitor, HintAndOneAlertPerWait) {
  const QDate day(2026, 12, 13);
  auto at = [&](int h, int m, int s = 0) { return QDateTime(day, QTime(h, m, s)); };
  BacklogMonitor monitor(minutes(30));
  struct Run {
    std::optional<std::int64_t> pending;
    bool accepted;
    QDateTime now;
    const char* hint;
    bool alert;
  } runs[] = {
      {3, false, at(12, 0), "Syncora - 3 pendentes - nenhum envio desde o início", false},
      {0, true, at(12, 3, 5), "Syncora - 0 pendentes - último envio 12:03:05", false},
      {5, false, at(12, 10), "Syncora - 5 pendentes - último envio 12:03:05", false},
      {9, false, at(12, 39, 59), "Syncora - 9 pendentes - último envio 12:03:05", false},
      {12, false, at(12, 40), "Syncora - 12 pendentes - último envio 12:03:05", true},
      {std::nullopt, false, at(12, 45), "Syncora - 12 pendentes - último envio 12:03:05", false},
      {20, false, at(14, 0), "Syncora - 20 pendentes - último envio 12:03:05", false},
      // An acceptance re-arms the alert; the wait starts again.
      {15, true, at(14, 1), "Syncora - 15 pendentes - último envio 14:01:00", false},
      {15, false, at(14, 30), "Syncora - 15 pendentes - último envio 14:01:00", false},
      {16, false, at(14, 31), "Syncora - 16 pendentes - último envio 14:01:00", true},
      {0, false, QDateTime(day.addDays(1), QTime(9, 0)),
       "Syncora - 0 pendentes - último envio 13/12/2026 14:01:00", false},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.hint);
    const auto out = monitor.AfterRun(r.pending, r.accepted, r.now);
    EXPECT_EQ(out.hint, QString::fromUtf8(r.hint));
    EXPECT_EQ(out.alert, r.alert);
  }
}

class Backlog : public AppTest {
 protected:
  AgentView& Ready() {
    auto& f = Create();
    f.agent.ConfigPollJob().Adopt(ClientConfig("nuvem_cliente", "2"));
    return f;
  }
  void Tick() {
    frm_->agent.timerCriaRequisicoesTimer();
    Settle();
  }
  void Capture(int n) {
    for (int i = 0; i < n; ++i)
      Exec("insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=1')");
  }
  void Answer(int status, const std::string& body) {
    server_.setHandler("POST", "/v1/requisicoes/sql", ConfigReply(body, status));
  }
};

TEST_F(Backlog, HintFollowsEachRunAndAStaleBacklogAlertsOnce) {
  Capture(5);
  Answer(200, R"({"msg":"ok"})");
  auto& f = Ready();
  Tick();  // 2 sent and accepted, 3 wait
  EXPECT_TRUE(f.trayIcon->ToolTip().startsWith("Syncora - 3 pendentes - último envio "))
      << f.trayIcon->ToolTip().toStdString();

  Answer(500, "fora do ar");
  f.agent.ShippingJob().Backlog().SetThreshold(minutes(0));
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_TRUE(f.trayIcon->ToolTip().startsWith("Syncora - 3 pendentes - "));
  int alerts = 0;
  for (const auto* n : f.notices->OpenNotices())
    alerts += n->Record().text.contains("aguardam envio");
  EXPECT_EQ(alerts, 1);
  const auto notice = f.notices->LastNotice();
  EXPECT_EQ(notice.skin, "Office2007Pink");
  // Picture 1 belongs to the configuration error alone; failures show 0.
  EXPECT_EQ(notice.picture, 0);
  EXPECT_EQ(
      notice.text,
      "3 instruções aguardam envio há mais de 0 minutos!\rVerifique a conexão com o servidor.");

  Answer(200, R"({"msg":"ok"})");
  Tick();
  Tick();
  EXPECT_TRUE(f.trayIcon->ToolTip().startsWith("Syncora - 0 pendentes - último envio "));
}

// Every entry of the window's log also lands in today's file under Log/; a
// file where that folder should be costs the file, not the shipping.
TEST_F(Backlog, LogOnDiskAndAnUnwritableLogFolder) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "Log is a file" : "Log folder");
    ResetAgentTables();
    QDir(exeFolder_ + "Log").removeRecursively();
    QFile::remove(exeFolder_ + "Log");
    if (blocked) {
      QFile file(exeFolder_ + "Log");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    Capture(2);
    Answer(500, "recusada");
    frm_.reset();
    auto& f = Ready();
    Tick();
    Answer(200, R"({"msg":"ok"})");
    Tick();
    EXPECT_EQ(CountRows("sqllog"), 0);
    EXPECT_EQ(CountRows("detrequisicoesapiam"), 2);
    const QStringList lines = f.memoLog->Lines();
    frm_.reset();  // the file is complete once the window is gone
    QFile today(exeFolder_ + "Log/Syncora-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    if (blocked) {
      EXPECT_FALSE(today.exists());
      continue;
    }
    ASSERT_TRUE(today.open(QIODevice::ReadOnly));
    const QStringList written = QString::fromUtf8(today.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(written.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) EXPECT_EQ(written[i].mid(20), lines[i]);
    EXPECT_TRUE(written.last().endsWith(" recusada"));
  }
}

// A run whose archive step fails says so in the log, once for a failure that
// repeats, and the hint still counts what waits; the next good run clears it.
TEST_F(Backlog, AFailedArchiveIsLoggedAndCounted) {
  Capture(3);
  Answer(200, R"({"msg":"ok"})");
  auto& f = Ready();
  Exec("rename table requisicoesapiam to requisicoesapiam_fora");
  Tick();
  Tick();
  Exec("rename table requisicoesapiam_fora to requisicoesapiam");
  QStringList failures;
  for (const QString& line : f.memoLog->Lines())
    if (line.startsWith("erro")) failures << line;
  ASSERT_EQ(failures.size(), 1) << failures.join("\n").toStdString();
  EXPECT_TRUE(failures[0].startsWith("erro arquivar requisição 1 - ")) << failures[0].toStdString();
  EXPECT_TRUE(failures[0].contains("requisicoesapiam")) << failures[0].toStdString();
  // Its statements are archived; its row is not, and the third statement
  // waits in sqllog.
  EXPECT_EQ(f.trayIcon->ToolTip(),
            QString::fromUtf8("Syncora - 1 pendentes - nenhum envio desde o início"));

  Tick();  // the requisition again (now empty), archived; then the third statement
  Tick();
  EXPECT_TRUE(f.trayIcon->ToolTip().startsWith("Syncora - 0 pendentes - último envio "))
      << f.trayIcon->ToolTip().toStdString();
  EXPECT_EQ(CountRows("sqllogam"), 3);
}

}  // namespace
}  // namespace syncora::test
