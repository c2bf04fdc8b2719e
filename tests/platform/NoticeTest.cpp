// Notices: looks by skin, size rules, fonts, placement, pictures, and that
// only the close button closes one.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include "TestUtil.h"
#include "platform/NoticePresenter.h"
#include "support/Wait.h"

namespace syncora {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ServeFor;
using test::StdoutCapture;
using test::WaitUntil;

const QString kCaption = QStringLiteral("Replicação");

// Grabbing renders the window into a pixmap, so the colour is read from the notice itself even
// when other windows cover it on screen.
QColor BackgroundOf(NoticeWindow* w) {
  // A corner pixel just inside the border: away from caption, text and picture.
  return w->grab().toImage().pixelColor(3, w->height() - 4);
}

// Unattended mode makes each Show print one tab-separated line of skin and text to standard
// output, and the windows still open; each notice keeps the skin that was set when it was shown.
TEST(Notices, FailureThenSuccessTakesTheGoodNewsLook) {
  ScopedEnv env("SYNCORA_UNATTENDED", "yes");
  NoticePresenter presenter;
  EXPECT_EQ(presenter.Skin(), QStringLiteral("iMaginary"));
  // Created after the presenter, so only what the two Show calls print is captured.
  StdoutCapture out;
  presenter.SetSkin(QStringLiteral("Office2007Pink"));
  presenter.Show(kCaption, QStringLiteral("Erro ao sincronizar"), 0);
  presenter.SetSkin(QStringLiteral("iMaginary"));
  presenter.Show(kCaption, QStringLiteral("Sincronização concluída"), 0);
  EXPECT_EQ(out.Take(),
            "notice\tOffice2007Pink\tErro ao sincronizar\n"
            "notice\tiMaginary\tSincronização concluída\n");

  // LastNotice reflects only the most recent Show, so the earlier failure notice leaves no trace
  // here.
  const NoticeRecord last = presenter.LastNotice();
  EXPECT_EQ(last.skin, QStringLiteral("iMaginary"));
  EXPECT_EQ(last.caption, kCaption);
  EXPECT_EQ(last.text, QStringLiteral("Sincronização concluída"));
  EXPECT_EQ(last.picture, 0);

  const QList<NoticeWindow*> open = presenter.OpenNotices();
  ASSERT_EQ(open.size(), 2);
  EXPECT_EQ(open[0]->Record().skin, QStringLiteral("Office2007Pink"));
  EXPECT_EQ(open[1]->Record().skin, QStringLiteral("iMaginary"));
  // Only which channel dominates is checked, not exact colours: the pink skin has more red than
  // blue, the default one more blue than red.
  const QColor pink = BackgroundOf(open[0]);
  const QColor blue = BackgroundOf(open[1]);
  EXPECT_GT(pink.red(), pink.blue());
  EXPECT_GT(blue.blue(), blue.red());
}

// grows tells whether the text should make the window taller than the 120-pixel base height.
struct SizeCase {
  const char* name;
  QString text;
  bool grows;
};

TEST(Notices, WidthIs400AndHeightGrowsWithTheTextFrom120) {
  // Empty and one-word texts keep the base height; twelve repeats of a sentence wrap onto many
  // lines at width 400, and fifteen newline-ended lines are also too tall for it.
  const SizeCase cases[] = {
      {"empty", QString(), false},
      {"short", QStringLiteral("Conectado"), false},
      {"long", QStringLiteral("Não foi possível conectar ao servidor da API. ").repeated(12), true},
      {"many lines", QStringLiteral("linha\n").repeated(15), true},
  };
  NoticePresenter presenter;
  // One presenter serves every case, so each Show adds a window and last() is the one just shown.
  for (const SizeCase& c : cases) {
    presenter.Show(kCaption, c.text, 0);
    NoticeWindow* w = presenter.OpenNotices().last();
    EXPECT_EQ(w->width(), 400) << c.name;
    if (c.grows) {
      EXPECT_GT(w->height(), 120) << c.name;
    } else {
      EXPECT_EQ(w->height(), 120) << c.name;
    }
    // The whole text fits: the label got at least the height it asks for.
    QLabel* text = w->TextLabel();
    // heightForWidth at the label's real width is the height its wrapped text needs, so a smaller
    // label would clip lines.
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << c.name;
  }
}

TEST(Notices, FontsColoursAndPlainText) {
  NoticePresenter presenter;
  // The markup must show literally, and picture 1 checks that a picture does not change the fonts.
  presenter.Show(kCaption, QStringLiteral("<b>não</b> é markup"), 1);
  NoticeWindow* w = presenter.OpenNotices().last();
  QLabel* caption = w->CaptionLabel();
  QLabel* text = w->TextLabel();
  EXPECT_EQ(caption->text(), kCaption);
  EXPECT_EQ(caption->font().family(), QStringLiteral("Tahoma"));
  EXPECT_EQ(caption->font().pixelSize(), 13);
  EXPECT_TRUE(caption->font().bold());
  EXPECT_EQ(text->font().family(), QStringLiteral("Tahoma"));
  EXPECT_EQ(text->font().pixelSize(), 13);
  EXPECT_FALSE(text->font().bold());
  EXPECT_EQ(text->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(text->wordWrap());
  // Texts come from services: shown as they are, never as markup.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  for (QLabel* label : {caption, text}) {
    // Polishing applies the skin's style before the palette is read; both labels must end up with
    // the same text colour.
    label->ensurePolished();
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x03, 0x38, 0x93));
  }
  EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_DOUBLE_EQ(w->windowOpacity(), 1.0);
  // Without this attribute, closing the last notice could end the application's event loop.
  EXPECT_FALSE(w->testAttribute(Qt::WA_QuitOnClose));
}

TEST(Notices, OnlyTheCloseButtonClosesOne) {
  NoticePresenter presenter;
  presenter.Show(kCaption, QStringLiteral("texto"), 0);
  NoticeWindow* w = presenter.OpenNotices().last();
  ASSERT_TRUE(WaitUntil([&] { return w->isVisible(); }));
  // Exactly one button among all descendants means there is no other clickable control to close it
  // by.
  const QList<QAbstractButton*> buttons = w->findChildren<QAbstractButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0], w->CloseButton());

  // Right clicks on the body and on the label and a left click on the body are all tried; ServeFor
  // lets any close they might queue take effect before counting.
  QTest::mouseClick(w, Qt::RightButton, {}, QPoint(200, 60));
  QTest::mouseClick(w->TextLabel(), Qt::RightButton);
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(200, 60));
  ServeFor(20ms);
  EXPECT_EQ(presenter.OpenNotices().size(), 1);

  // Reading a notice holds its display time; leaving starts it again.
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QApplication::sendEvent(w, &enter);
  EXPECT_FALSE(w->Counting());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(w, &leave);
  EXPECT_TRUE(w->Counting());

  // The window may go after the click returns, so the empty list is waited for rather than checked
  // at once.
  QTest::mouseClick(w->CloseButton(), Qt::LeftButton);
  EXPECT_TRUE(WaitUntil([&] { return presenter.OpenNotices().isEmpty(); }));
}

TEST(Notices, StackAtTheBottomRightWithoutOverlapping) {
  NoticePresenter presenter;
  presenter.Show(kCaption, QStringLiteral("primeiro"), 0);
  // Eight lines make the middle notice taller, so the stacking must space notices by their real
  // heights.
  presenter.Show(kCaption, QStringLiteral("segundo\n").repeated(8), 0);
  presenter.Show(kCaption, QStringLiteral("terceiro"), 1);
  // The available geometry leaves out the taskbar, so no notice may sit under it.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QList<NoticeWindow*> open = presenter.OpenNotices();
  ASSERT_EQ(open.size(), 3);
  for (int i = 0; i < open.size(); ++i) {
    // The frame geometry includes any window frame, so containment and overlap are judged on the
    // whole window.
    const QRect r = open[i]->frameGeometry();
    EXPECT_TRUE(area.contains(r)) << i;
    EXPECT_GT(r.center().x(), area.center().x()) << i;
    for (int j = i + 1; j < open.size(); ++j)
      EXPECT_FALSE(r.intersects(open[j]->frameGeometry())) << i << " " << j;
  }
  // The newest is the lowest.
  EXPECT_GT(open[2]->y(), open[1]->y());
  EXPECT_GT(open[1]->y(), open[0]->y());

  // A closed notice leaves no gap: the older ones move down.
  const int oldestY = open[0]->y();
  // Y grows downward: after the newest closes, the oldest must move to a larger y to fill its
  // place.
  open[2]->close();
  ASSERT_TRUE(WaitUntil([&] { return presenter.OpenNotices().size() == 2; }));
  EXPECT_GT(open[0]->y(), oldestY);
}

TEST(Notices, PictureList) {
  struct {
    int index;
    QPoint white;  // a point of the sign
    bool redDisc;
  } cases[] = {{0, QPoint(32, 16), false}, {1, QPoint(32, 32), true}};
  for (const auto& c : cases) {
    // Picture is static and needs no presenter; indices 0 and 1 both give a 64 by 64 image.
    const QImage image = NoticePresenter::Picture(c.index).toImage();
    ASSERT_EQ(image.size(), QSize(64, 64)) << c.index;
    EXPECT_EQ(image.pixelColor(c.white), QColor(Qt::white)) << c.index;
    // At mid-height near the left edge the pixel lies inside the disc: opaque, and red only for
    // picture 1.
    const QColor disc = image.pixelColor(10, 32);
    EXPECT_EQ(disc.alpha(), 255);
    EXPECT_EQ(disc.red() > disc.blue(), c.redDisc) << c.index;
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << c.index;  // round, not square
  }
  // Indices past either end give a null pixmap rather than failing.
  EXPECT_TRUE(NoticePresenter::Picture(2).isNull());
  EXPECT_TRUE(NoticePresenter::Picture(-1).isNull());
  NoticePresenter presenter;  // an unknown picture still shows the notice
  // Index 7 has no picture, yet the notice still opens.
  presenter.Show(kCaption, QStringLiteral("sem figura"), 7);
  EXPECT_EQ(presenter.OpenNotices().size(), 1);
}

}  // namespace
}  // namespace syncora
