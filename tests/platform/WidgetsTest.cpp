// The status surfaces: labels, log, button, tabs and the progress bar, with
// the lines they echo in unattended mode.
#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QTextDocument>
#include <string>

#include "TestUtil.h"
#include "platform/ProgressBar.h"
#include "platform/StatusWidgets.h"

namespace syncora {
namespace {

using test::ScopedEnv;
using test::StdoutCapture;

TEST(StatusSurfaces, EchoUnderTheirNames) {
  ScopedEnv env("SYNCORA_UNATTENDED", "yes");
  QWidget window;
  StatusLabel label(QStringLiteral("lbConexao"), QStringLiteral("lbConexao"), &window);
  SyncButton button(QStringLiteral("Sincronizar"), &window);
  PageControl pages(&window);
  pages.addTab(new QWidget, QStringLiteral("Replicação"));
  pages.addTab(new QWidget, QStringLiteral("Sincronização"));
  pages.addTab(new QWidget, QStringLiteral("Log"));

  StdoutCapture out;
  label.SetCaption(QStringLiteral("Conectando com o servidor da API..."));
  button.SetEnabledEcho(false);
  button.SetEnabledEcho(true);
  pages.SelectTab(2);
  pages.SelectTab(0);
  EXPECT_EQ(out.Take(),
            "lbConexao\tConectando com o servidor da API...\n"
            "btSincronizar\tdisabled\n"
            "btSincronizar\tenabled\n"
            "PageControl1\t2\n"
            "PageControl1\t0\n");
  EXPECT_EQ(label.text(), QStringLiteral("Conectando com o servidor da API..."));
  EXPECT_TRUE(button.isEnabled());
  EXPECT_EQ(pages.currentIndex(), 0);
}

// A service's answer on a label is text: markup in it is shown, not obeyed.
TEST(StatusSurfaces, LabelsShowPlainText) {
  StatusLabel label(QStringLiteral("lbCliente"), QStringLiteral("<b>x</b>"));
  StatusLabel bare;
  bare.SetCaption(QStringLiteral("<img src=\"http://example.invalid/x.png\"> - Banco nuvem"));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(bare.textFormat(), Qt::PlainText);
}

TEST(StatusSurfaces, LabelVisibilityHoldsWhileTheWindowIsHidden) {
  QWidget window;  // never shown, as when minimised to the tray
  StatusLabel label(QStringLiteral("lbPercentualFile"), QString(), &window);
  label.SetShown(false);
  EXPECT_FALSE(label.Shown());
  label.SetShown(true);
  EXPECT_TRUE(label.Shown());
}

TEST(LogMemo, AppendsOneEntryPerLineAndOnlyGrows) {
  LogMemo memo;
  EXPECT_TRUE(memo.Lines().isEmpty());
  EXPECT_TRUE(memo.isReadOnly());
  EXPECT_EQ(memo.frameShape(), QFrame::NoFrame);
  EXPECT_EQ(memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

  memo.Append(QString());  // an empty entry is a line of its own
  memo.Append(QStringLiteral("Server (API): https://api/v1/"));
  memo.Append(QStringLiteral("{\"status\":200,\r\n\"msg\":\"ok\"}"));
  memo.Append(QStringLiteral("fim"));
  EXPECT_EQ(memo.Lines(), (QStringList{QString(), QStringLiteral("Server (API): https://api/v1/"),
                                       QStringLiteral("{\"status\":200,"),
                                       QStringLiteral("\"msg\":\"ok\"}"), QStringLiteral("fim")}));
  EXPECT_EQ(memo.Text(), QStringLiteral("\nServer (API): https://api/v1/\n{\"status\":200,\n"
                                        "\"msg\":\"ok\"}\nfim"));
}

// A weekend of long error pages every tick: the log keeps its latest entries
// (an entry of several lines goes whole), each cut at a bound.
TEST(LogMemo, KeepsABoundedNumberOfEntries) {
  LogMemo memo;
  const QString page = QStringLiteral("<html>\r\n") + QString(5000, QLatin1Char('x')) +
                       QStringLiteral("\r\n</html>");
  const int total = LogMemo::kMaxEntries * 3 + 7;
  for (int i = 0; i < total; ++i) memo.Append(QString::number(i) + page);
  const QStringList lines = memo.Lines();
  ASSERT_EQ(lines.size(), LogMemo::kMaxEntries * 3);
  EXPECT_EQ(lines.first(), QString::number(total - LogMemo::kMaxEntries) + "<html>");
  EXPECT_EQ(lines.last(), QStringLiteral("</html>"));
  EXPECT_EQ(memo.document()->blockCount(), LogMemo::kMaxEntries * 3);

  memo.Append(QString(LogMemo::kMaxEntryChars * 4, QLatin1Char('y')));
  EXPECT_EQ(memo.Lines().last().size(), LogMemo::kMaxEntryChars + 3);
  EXPECT_EQ(memo.Lines().size(), LogMemo::kMaxEntries * 3 - 2);
}

TEST(LogMemo, ReplaceDropsEverythingBefore) {
  ScopedEnv env("SYNCORA_UNATTENDED", "yes");
  LogMemo memo;
  StdoutCapture out;
  memo.Append(QStringLiteral("antes 1"));
  memo.Append(QStringLiteral("antes 2"));
  memo.Replace(QStringLiteral("{\"upload\":\"ok\"}\n"));
  memo.Append(QStringLiteral("depois"));
  EXPECT_EQ(out.Take(),
            "memoLog\tantes 1\n"
            "memoLog\tantes 2\n"
            "memoLog=\t{\"upload\":\"ok\"}\\n\n"
            "memoLog\tdepois\n");
  EXPECT_EQ(memo.Lines(), (QStringList{QStringLiteral("{\"upload\":\"ok\"}"), QString(),
                                       QStringLiteral("depois")}));
  memo.Replace(QString());
  EXPECT_TRUE(memo.Lines().isEmpty());
  memo.Append(QStringLiteral("x"));
  EXPECT_EQ(memo.Lines(), QStringList{QStringLiteral("x")});
}

TEST(LogMemo, FollowsTheEndWhileTheReaderIsThere) {
  LogMemo memo;
  memo.resize(493, 194);
  memo.show();
  for (int i = 0; i < 200; ++i) memo.Append(QStringLiteral("linha %1").arg(i));
  QScrollBar* bar = memo.verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  bar->setValue(0);  // the reader scrolled up: stay there
  memo.Append(QStringLiteral("mais uma"));
  EXPECT_EQ(bar->value(), 0);
}

struct BarCase {
  qint64 maximum;
  qint64 position;
  const char* text;
  double fraction;
};

TEST(SmoothProgressBar, ValueTextAndClamping) {
  const BarCase cases[] = {
      {100, 0, "0%", 0.0},
      {100, 42, "42%", 0.42},
      {100, 100, "100%", 1.0},
      {1000, 994, "99%", 0.994},  // not "100%" before the end
      {3, 2, "67%", 2.0 / 3.0},
      {100, 150, "100%", 1.0},  // beyond the maximum: drawn full, kept as given
      {100, -5, "0%", 0.0},
      {0, 0, "0%", 0.0},                               // no division by zero
      {5'000'000'000LL, 2'500'000'000LL, "50%", 0.5},  // upload bytes above 32 bits
  };
  for (const BarCase& c : cases) {
    SmoothProgressBar bar;
    bar.SetMaximum(c.maximum);
    bar.SetPosition(c.position);
    EXPECT_EQ(bar.DisplayText(), QString::fromLatin1(c.text)) << c.maximum << "/" << c.position;
    EXPECT_DOUBLE_EQ(bar.Fraction(), c.fraction) << c.maximum << "/" << c.position;
    EXPECT_EQ(bar.Position(), c.position);
    EXPECT_EQ(bar.Maximum(), c.maximum);
  }
}

TEST(SmoothProgressBar, LoadStateAndEcho) {
  ScopedEnv env("SYNCORA_UNATTENDED", "yes");
  SmoothProgressBar bar;
  EXPECT_EQ(bar.Minimum(), 0);
  EXPECT_EQ(bar.Maximum(), 100);
  EXPECT_EQ(bar.Position(), 0);
  EXPECT_EQ(bar.Step(), 1);
  StdoutCapture out;
  bar.SetMaximum(2048);
  bar.SetPosition(150);
  bar.SetPosition(150);  // no change, no line
  bar.SetPosition(4096);
  EXPECT_EQ(out.Take(), "ProgressBar\t0/2048\nProgressBar\t150/2048\nProgressBar\t4096/2048\n");
}

TEST(SmoothProgressBar, PaintsTroughAndGradientFill) {
  SmoothProgressBar bar;
  bar.resize(427, 17);
  bar.SetPosition(50);
  const QImage image = bar.grab().toImage();
  // Trough at the right end, well clear of the centred value text.
  EXPECT_EQ(image.pixelColor(420, 8), QColor(0xAF, 0xD2, 0xFF));
  EXPECT_EQ(image.pixelColor(426, 8), QColor(0xC0, 0xC0, 0xC0));  // silver border
  // Fill at the left: light at the top, lime towards the bottom.
  const QColor top = image.pixelColor(20, 2);
  const QColor bottom = image.pixelColor(20, 14);
  EXPECT_GT(top.red(), bottom.red());
  EXPECT_EQ(bottom.green(), 0xFF);
  EXPECT_LT(bottom.red(), 0x40);
  EXPECT_EQ(image.pixelColor(20, 0), QColor(0xC0, 0xC0, 0xC0));
  EXPECT_EQ(image.pixelColor(20, 1), QColor(0xAD, 0xD1, 0xFF));  // border of the fill
}

}  // namespace
}  // namespace syncora
