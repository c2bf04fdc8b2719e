// Modal boxes: the real boxes' captions, icons and buttons; the main thread
// keeps serving other timers and worker hand-overs while a box is open; a
// worker asking is handed over; unattended mode answers without a box.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <ostream>
#include <string>

#include "TestUtil.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/ThreadedTimer.h"
#include "platform/Threads.h"
#include "support/Wait.h"

namespace syncora {
namespace {

using test::ScopedEnv;
using test::StdoutCapture;
using test::WaitUntil;

// Stands for the user: each box runs a nested event loop, as a real box does,
// until `closeWhen` holds.
class NestedLoopHandler : public DialogHandler {
 public:
  // Runs inside the box before its nested loop starts, so a test can set off work that has to be
  // served while the box is still open.
  std::function<void()> onOpen;
  // With the default the nested loop ends at once, so a box closes straight away unless a test
  // replaces this predicate.
  std::function<bool()> closeWhen = [] { return true; };
  bool answer = true;
  int calls = 0;
  // Combined with && on every call, so a single call off the main thread leaves it false for the
  // rest of the test.
  bool onMainThread = true;
  QString lastCaption, lastText;

  void Warning(const QString& caption, const QString& text) override { Run(caption, text); }
  bool Question(const QString& caption, const QString& text) override {
    Run(caption, text);
    return answer;
  }
  void ErrorReport(const QString& caption, const QString& text) override { Run(caption, text); }

 private:
  // Every box kind goes through here: it counts the call, records what was shown, runs onOpen and
  // then stays in WaitUntil's nested loop until closeWhen holds.
  void Run(const QString& caption, const QString& text) {
    ++calls;
    onMainThread = onMainThread && IsMainThread();
    lastCaption = caption;
    lastText = text;
    if (onOpen) onOpen();
    WaitUntil(closeWhen);
  }
};

// Each test gets the recording handler in place of real boxes; TearDown removes it and waits for
// workers, with 20000 as the limit, so a worker a test started is finished before the next test
// installs its own handler.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDialogHandler(&handler_); }
  void TearDown() override {
    SetDialogHandler(nullptr);
    WaitForWorkers(20000);
  }
  NestedLoopHandler handler_;
};

// The opener's first tick opens a question box. The box stays open until the other timer has
// ticked three times and a worker's Synchronize has run on the main thread, which proves both are
// served from inside the box.
TEST_F(DialogsTest, OpenBoxKeepsOtherTimersAndWorkerHandOversGoing) {
  TThreadedTimer opener;
  TThreadedTimer other;
  int openerTicks = 0;
  int openerTicksWhileOpen = -1;
  int otherTicks = 0;
  bool handedOver = false;
  bool answer = false;

  // Only the first tick asks; later ticks just count, so openerTicks reaching 2 means the opener
  // ticked again once the box had closed.
  opener.OnTimer = [&] {
    if (++openerTicks == 1) answer = AskQuestion(QStringLiteral("Deseja continuar?"));
  };
  other.OnTimer = [&] { ++otherTicks; };
  handler_.answer = true;
  handler_.onOpen = [&] {
    // The worker is started from inside the box. Its Synchronize can only run if the box's nested
    // loop serves hand-overs; otherwise handedOver stays false and closeWhen never holds.
    StartWorker(nullptr, [&] { Synchronize([&] { handedOver = IsMainThread(); }); });
  };
  handler_.closeWhen = [&] {
    if (otherTicks < 3 || !handedOver) return false;
    // Records the opener's count at the moment of closing. Having 1 here shows that the opener's
    // own timer did not tick again while its first tick was blocked in the box.
    openerTicksWhileOpen = openerTicks;
    return true;
  };

  opener.SetInterval(10);
  other.SetInterval(10);
  opener.SetEnabled(true);
  other.SetEnabled(true);
  // Reaching 2 requires the box to have closed and the opener to have resumed.
  ASSERT_TRUE(WaitUntil([&] { return openerTicks >= 2; }));

  EXPECT_EQ(handler_.calls, 1);
  EXPECT_EQ(handler_.lastCaption, QStringLiteral("Comandex Replication"));
  EXPECT_TRUE(handedOver);
  EXPECT_GE(otherTicks, 3);
  EXPECT_EQ(openerTicksWhileOpen, 1) << "the timer that opened the box ticked behind it";
  EXPECT_TRUE(answer);
}

// Both calls are made from a worker, yet the handler sees 2 calls, all of them on the main thread,
// and the question's answer is handed back to the worker.
TEST_F(DialogsTest, WorkerThatAsksIsHandedOverToTheMainThread) {
  bool answer = false;
  bool done = false;
  handler_.answer = true;
  StartWorker(
      nullptr,
      [&] {
        ShowWarning(QStringLiteral("aviso"));
        answer = AskQuestion(QStringLiteral("pergunta"));
      },
      [&] { done = true; });
  ASSERT_TRUE(WaitUntil([&] { return done; }));
  EXPECT_EQ(handler_.calls, 2);
  EXPECT_TRUE(handler_.onMainThread);
  EXPECT_TRUE(answer);
}

// The real boxes, answered by a click once they are open.
struct BoxCase {
  const char* name;
  // Warning and ErrorReport return nothing, so their lambdas return true to fit the same
  // comparison.
  std::function<bool()> show;  // returns the function's answer (true for none)
  bool appTitleCaption;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton click;
  bool expected;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const BoxCase& c, std::ostream* os) {
  *os << c.name;
}

class RealBox : public ::testing::TestWithParam<BoxCase> {};

// No handler is installed, so a real QMessageBox opens and c.show() blocks in its modal loop. That
// loop still fires the 5 ms poll timer, which reads the box's look and clicks c.click, and the
// click ends show().
TEST_P(RealBox, LooksAndAnswers) {
  const BoxCase& c = GetParam();
  SetDialogHandler(nullptr);
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  bool onTop = false;
  Qt::TextFormat format = Qt::AutoText;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Stays null until the box is up, so the ticks before that return without doing anything.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    // Stopped before the click so that a later tick cannot click a second time.
    poll.stop();
    caption = box->windowTitle();
    text = box->text();
    icon = box->icon();
    buttons = box->standardButtons();
    onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    format = box->textFormat();
    box->button(c.click)->click();
  });
  poll.start();
  const bool result = c.show();
  EXPECT_EQ(caption,
            c.appTitleCaption ? ApplicationTitle() : QStringLiteral("Comandex Replication"));
  EXPECT_EQ(text, QStringLiteral("Texto com acentuação"));
  EXPECT_EQ(icon, c.icon);
  EXPECT_EQ(buttons, c.buttons);
  EXPECT_TRUE(onTop);
  EXPECT_EQ(format, Qt::PlainText);  // never markup, whatever the text holds
  EXPECT_EQ(result, c.expected);
}

// Defined after the test but before the instantiation; the lambdas read it only when show() runs.
const QString kBoxText = QStringLiteral("Texto com acentuação");

INSTANTIATE_TEST_SUITE_P(
    Dialogs, RealBox,
    ::testing::Values(BoxCase{"Warning",
                              [] {
                                ShowWarning(kBoxText);
                                return true;
                              },
                              false, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok, true},
                      BoxCase{"QuestionYes", [] { return AskQuestion(kBoxText); }, false,
                              QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::Yes, true},
                      BoxCase{"QuestionNo", [] { return AskQuestion(kBoxText); }, false,
                              QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No, false},
                      BoxCase{"ErrorReport",
                              [] {
                                ShowErrorReport(kBoxText);
                                return true;
                              },
                              true, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, true}),
    [](const ::testing::TestParamInfo<BoxCase>& param) { return std::string(param.param.name); });

// Nobody at the screen: no box (the handler stands for one and must not be
// called), the configured answer, and one echo line each.
struct UnattendedCase {
  const char* name;
  const char* setting;
  std::function<bool()> show;
  bool expected;
  const char* echo;
};

void PrintTo(const UnattendedCase& c, std::ostream* os) {
  *os << c.name;
}

class Unattended : public ::testing::TestWithParam<UnattendedCase> {};

// The handler is installed only to catch a box that should not appear, and it is removed before
// the checks, so a failed check cannot leave it in place.
TEST_P(Unattended, AnswersWithoutABox) {
  const UnattendedCase& c = GetParam();
  ScopedEnv env("SYNCORA_UNATTENDED", c.setting);
  NestedLoopHandler handler;
  SetDialogHandler(&handler);
  StdoutCapture out;
  const bool result = c.show();
  const std::string echoed = out.Take();
  SetDialogHandler(nullptr);
  EXPECT_EQ(handler.calls, 0);
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(echoed, c.echo);
}

// The setting decides the question's answer: "yes" answers Yes and "NO" answers No. Warnings and
// error reports echo OK under either setting. A tab in the text is echoed as \t, so the line keeps
// its tab-separated fields: kind, text, answer.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, Unattended,
    ::testing::Values(
        UnattendedCase{"QuestionYes", "yes",
                       [] { return AskQuestion(QStringLiteral("Continuar\tsincronização?")); },
                       true, "question\tContinuar\\tsincronização?\tYes\n"},
        UnattendedCase{"QuestionNo", "NO", [] { return AskQuestion(QStringLiteral("Continuar?")); },
                       false, "question\tContinuar?\tNo\n"},
        UnattendedCase{"Warning", "yes",
                       [] {
                         // CR and LF are echoed as \r and \n, so the message stays on one line.
                         ShowWarning(QStringLiteral("Servidor não encontrado\r\nlinha 2"));
                         return true;
                       },
                       true, "warning\tServidor não encontrado\\r\\nlinha 2\tOK\n"},
        UnattendedCase{"ErrorReport", "no",
                       [] {
                         ShowErrorReport(QStringLiteral("Arquivo não encontrado"));
                         return true;
                       },
                       true, "error\tArquivo não encontrado\tOK\n"}),
    [](const ::testing::TestParamInfo<UnattendedCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace syncora
