// The thread-driven timer: ticks on the main thread, one at a time, the next
// wait only after the handler, and the rules for enabling, intervals, dropped
// ticks, errors and destruction.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "platform/ThreadedTimer.h"
#include "support/Wait.h"

namespace syncora {
namespace {

using namespace std::chrono_literals;
using test::ServeFor;
using test::WaitUntil;

bool OnMainThread() {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Blocks the main thread (no events served) until the timer has handed a tick
// over that has not run yet.
bool WaitForTickInFlight(const TThreadedTimer& timer) {
  return WaitUntil([&] { return timer.TickInFlight(); }, 20s, {.events = test::Events::Hold});
}

TEST(ThreadedTimer, StartsDisabledWithoutTicking) {
  TThreadedTimer timer;
  int ticks = 0;
  timer.OnTimer = [&] { ++ticks; };
  EXPECT_FALSE(timer.Enabled());
  timer.SetInterval(20);
  EXPECT_EQ(timer.Interval(), 20);
  ServeFor(200ms);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(timer.TickInFlight());
}

TEST(ThreadedTimer, HandlerRunsOnMainThreadAndNeverOverlapsItself) {
  TThreadedTimer timer;
  int ticks = 0;
  int depth = 0;
  int deepest = 0;
  bool allOnMain = true;
  timer.OnTimer = [&] {
    allOnMain = allOnMain && OnMainThread();
    deepest = std::max(deepest, ++depth);
    ++ticks;
    // A nested event loop three intervals long, as a modal box would run: a
    // tick of this timer would be served inside it if one were delivered.
    QEventLoop loop;
    QTimer::singleShot(60, &loop, &QEventLoop::quit);
    loop.exec();
    --depth;
  };
  timer.SetInterval(20);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 4; }));
  timer.SetEnabled(false);
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(deepest, 1);
}

TEST(ThreadedTimer, NextWaitStartsOnlyAfterHandlerReturned) {
  TThreadedTimer timer;
  int ticks = 0;
  int ticksSeenAfterFirst = -1;
  timer.OnTimer = [&] {
    if (++ticks != 1) return;
    // Block for several intervals. Had the next wait run meanwhile, its tick
    // would be queued before the check posted here.
    QThread::msleep(200);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { ticksSeenAfterFirst = ticks; }, Qt::QueuedConnection);
  };
  timer.SetInterval(20);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 2; }));
  EXPECT_EQ(ticksSeenAfterFirst, 1);
}

// Calls that must not hold the next tick back, and changes that must make a
// waiting timer tick at its new interval. Each case ends when the tick comes;
// a timer that restarted on every repeated call, or that kept the old
// interval of a minute, never ticks within the test.
struct TickCase {
  const char* name;
  int intervalAtEnable;
  std::function<void(TThreadedTimer&)> afterEnable;  // once
  std::function<void(TThreadedTimer&)> repeated;     // on every turn until the tick
};

void PrintTo(const TickCase& c, std::ostream* os) {
  *os << c.name;
}

// Gives the waiting thread time to settle into its wait, so that the change
// has a wait to restart (the pause can only hide a fault, never cause one).
void SettleThenSetInterval30(TThreadedTimer& timer) {
  ServeFor(100ms);
  timer.SetInterval(30);
}

class TimerTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(TimerTicks, TickArrives) {
  const TickCase& c = GetParam();
  TThreadedTimer timer;
  int ticks = 0;
  timer.OnTimer = [&] { ++ticks; };
  timer.SetInterval(c.intervalAtEnable);
  timer.SetEnabled(true);
  if (c.afterEnable) c.afterEnable(timer);
  EXPECT_TRUE(WaitUntil([&] {
    if (c.repeated) c.repeated(timer);
    return ticks >= 1;
  }));
  EXPECT_TRUE(timer.Enabled());
}

INSTANTIATE_TEST_SUITE_P(
    ThreadedTimer, TimerTicks,
    ::testing::Values(
        TickCase{"EnablingAnEnabledTimerDoesNotDelay", 300, nullptr,
                 [](TThreadedTimer& tmr) { tmr.SetEnabled(true); }},
        TickCase{"SameIntervalDoesNotDelay", 300, nullptr,
                 [](TThreadedTimer& tmr) { tmr.SetInterval(300); }},
        TickCase{"NewIntervalRestartsTheWait", 60000, SettleThenSetInterval30, nullptr},
        TickCase{"PositiveIntervalAfterZeroTicksAgain", 0, SettleThenSetInterval30, nullptr},
        TickCase{"IntervalStoredWhileDisabledIsUsedOnEnable", 60000,
                 [](TThreadedTimer& tmr) {
                   tmr.SetEnabled(false);
                   tmr.SetInterval(30);
                   EXPECT_EQ(tmr.Interval(), 30);
                   tmr.SetEnabled(true);
                 },
                 nullptr}),
    CaseName<TickCase>);

TEST(ThreadedTimer, IntervalZeroStaysEnabledButNeverTicks) {
  TThreadedTimer timer;
  int ticks = 0;
  timer.OnTimer = [&] { ++ticks; };
  timer.SetInterval(0);
  timer.SetEnabled(true);
  ServeFor(200ms);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(ticks, 0);
}

// A tick already handed to the main thread is dropped when the timer was
// disabled before it ran, also when it was enabled again at once; in that case
// the timer ticks later after a fresh wait.
struct DropCase {
  const char* name;
  bool enableAgain;
};

void PrintTo(const DropCase& c, std::ostream* os) {
  *os << c.name;
}

class DroppedTick : public ::testing::TestWithParam<DropCase> {};

// A timer ticking every 10 ms that counts its ticks, held with its first
// tick handed to the main thread but not run yet.
void StartWithATickInFlight(TThreadedTimer& timer, int& ticks) {
  timer.OnTimer = [&ticks] { ++ticks; };
  timer.SetInterval(10);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitForTickInFlight(timer));
}

TEST_P(DroppedTick, IsNotRun) {
  TThreadedTimer timer;
  int ticks = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithATickInFlight(timer, ticks));
  timer.SetEnabled(false);
  if (GetParam().enableAgain) timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return !timer.TickInFlight(); }));
  EXPECT_EQ(ticks, 0);
  if (GetParam().enableAgain) {
    EXPECT_TRUE(WaitUntil([&] { return ticks >= 1; }));
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadedTimer, DroppedTick,
                         ::testing::Values(DropCase{"Disabled", false},
                                           DropCase{"DisabledAndEnabledAgain", true}),
                         CaseName<DropCase>);

// A stopped timer drops the tick in flight and can never be enabled again:
// whatever still runs while the program ends cannot bring it back.
TEST(ThreadedTimer, StoppedForGood) {
  TThreadedTimer timer;
  int ticks = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithATickInFlight(timer, ticks));
  timer.Stop();
  timer.SetEnabled(true);
  timer.SetInterval(5);
  ServeFor(200ms);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_TRUE(timer.Stopped());
}

TEST(ThreadedTimer, ExceptionFromHandlerIsSwallowedAndTimerKeepsTicking) {
  TThreadedTimer timer;
  int ticks = 0;
  timer.OnTimer = [&] {
    ++ticks;
    if (ticks % 2) throw std::runtime_error("falha no tick");
    throw 42;  // not even a std::exception
  };
  timer.SetInterval(10);
  timer.SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return ticks >= 4; }));
  EXPECT_TRUE(timer.Enabled());
}

TEST(ThreadedTimer, HandlerMayChangeItsOwnTimer) {
  // As the update check does: the first tick sets a longer interval, and a
  // handler may switch its own timer off and on again.
  TThreadedTimer timer;
  int ticks = 0;
  timer.OnTimer = [&] {
    ++ticks;
    if (ticks == 1) timer.SetInterval(15);
    if (ticks == 2) {
      timer.SetEnabled(false);
      timer.SetEnabled(true);
    }
  };
  timer.SetInterval(10);
  timer.SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return ticks >= 4; }));
  EXPECT_EQ(timer.Interval(), 15);
}

// Destruction stops and joins the waiting thread whatever it is doing, and a
// tick that can no longer run is simply gone.
TEST(ThreadedTimerDestruction, WhileWaiting) {
  auto timer = std::make_unique<TThreadedTimer>();
  timer->SetInterval(60000);
  timer->SetEnabled(true);
  timer.reset();
  SUCCEED();
}

TEST(ThreadedTimerDestruction, WhileATickIsPending) {
  int ticks = 0;
  auto timer = std::make_unique<TThreadedTimer>();
  timer->OnTimer = [&] { ++ticks; };
  timer->SetInterval(10);
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitForTickInFlight(*timer));
  timer.reset();
  ServeFor(50ms);
  EXPECT_EQ(ticks, 0);
}

TEST(ThreadedTimerDestruction, ByItsOwnHandler) {
  int ticks = 0;
  auto* timer = new TThreadedTimer;
  timer->OnTimer = [&ticks, timer] {
    ++ticks;
    delete timer;
  };
  timer->SetInterval(10);
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return ticks == 1; }));
  ServeFor(50ms);
  EXPECT_EQ(ticks, 1);
}

TEST(ThreadedTimerDestruction, WhileItsHandlerWaitsInANestedLoop) {
  // Timer A's handler sits in a nested loop (a modal box); timer B's tick,
  // served inside that loop, destroys A. A's handler then returns into a
  // timer that no longer exists.
  auto* a = new TThreadedTimer;
  TThreadedTimer b;
  bool aReturned = false;
  bool aGone = false;
  a->OnTimer = [&] {
    b.SetEnabled(true);
    WaitUntil([&] { return aGone; });
    aReturned = true;
  };
  b.OnTimer = [&] {
    b.SetEnabled(false);
    delete a;
    aGone = true;
  };
  a->SetInterval(10);
  b.SetInterval(10);
  a->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return aReturned; }));
  EXPECT_TRUE(aGone);
}

}  // namespace
}  // namespace syncora
