#pragma once
// Waiting in tests: checks a condition until it holds, serving the calling
// thread's Qt events in between. The limit only keeps a broken build from
// hanging; passing tests never come near it, and it measures nothing.
// Header-only and Qt Core only: the cross-compiled platform tests use it too.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <functional>

namespace syncora::test {

using namespace std::chrono_literals;

// Hold: the calling thread's events wait, for a test that must look at
// something before any of them runs (and for threads without a Qt loop).
enum class Events { Serve, Hold };

struct Polling {
  // The pause between two checks; longer for checks that cost something (a
  // query, a file read, a look at other processes).
  std::chrono::milliseconds every = 1ms;
  Events events = Events::Serve;
};

// True when `done` held, checked once more when the limit has passed.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s,
                      Polling polling = {}) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (done()) return true;
    if (clock.elapsed() >= limit.count()) return false;
    if (polling.events == Events::Serve) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(static_cast<unsigned long>(polling.every.count()));
  }
}

// Serves the calling thread's events for a while, to give something the
// chance to happen (or to go wrong).
inline void ServeFor(std::chrono::milliseconds duration) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < duration.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

}  // namespace syncora::test
