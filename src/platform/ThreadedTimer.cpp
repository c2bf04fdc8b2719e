#include "platform/ThreadedTimer.h"

#include <QMetaObject>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace syncora {

struct TThreadedTimer::State {
  std::mutex mutex;
  std::condition_variable wake;
  int interval = 1000;
  bool enabled = false;
  bool stop = false;       // the owner is being destroyed
  bool stopped = false;    // disabled for good (Stop)
  bool destroyed = false;  // set by the destructor, read by a tick in progress
  // Every change that abandons the current wait bumps `restart`; every change
  // of the enabled state bumps `epoch`, which tells a tick in flight whether
  // the timer was disabled after it was handed over.
  std::uint64_t restart = 0;
  std::uint64_t epoch = 0;
  // A tick has been handed to the main thread and has not finished there.
  bool busy = false;
};

TThreadedTimer::TThreadedTimer(QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {}

TThreadedTimer::~TThreadedTimer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->destroyed = true;
  }
  state_->wake.notify_all();
  // The waiting thread only ever waits on `wake`, and `stop` ends every one of
  // its waits, so this join cannot depend on the main thread. A tick that was
  // posted but not yet run dies with this object (Qt drops posted calls whose
  // context object is gone).
  if (thread_.joinable()) thread_.join();
}

void TThreadedTimer::SetInterval(int ms) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->interval == ms) return;
    state_->interval = ms;
    if (!state_->enabled) return;
    ++state_->restart;
  }
  state_->wake.notify_all();
}

int TThreadedTimer::Interval() const {
  std::lock_guard lock(state_->mutex);
  return state_->interval;
}

void TThreadedTimer::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->enabled == enabled || (enabled && state_->stopped)) return;
    state_->enabled = enabled;
    ++state_->restart;
    ++state_->epoch;
  }
  if (enabled) EnsureThread();
  state_->wake.notify_all();
}

bool TThreadedTimer::Enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

void TThreadedTimer::Stop() {
  SetEnabled(false);
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
}

bool TThreadedTimer::Stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

bool TThreadedTimer::TickInFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy;
}

void TThreadedTimer::EnsureThread() {
  // Started on first use: a timer that is never enabled costs no thread.
  if (!thread_.joinable()) thread_ = std::thread(&TThreadedTimer::WaitLoop, state_, this);
}

void TThreadedTimer::WaitLoop(std::shared_ptr<State> state, TThreadedTimer* owner) {
  std::unique_lock lock(state->mutex);
  while (!state->stop) {
    const std::uint64_t restart = state->restart;
    auto changed = [&] { return state->stop || state->restart != restart; };
    if (!state->enabled || state->interval <= 0) {
      state->wake.wait(lock, changed);
      continue;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(state->interval);
    if (state->wake.wait_until(lock, deadline, changed)) continue;

    // The wait ran out: hand the tick over and sleep until the handler is done
    // (or the timer dies). Posting never blocks, so the lock may stay held.
    state->busy = true;
    const std::uint64_t epoch = state->epoch;
    QMetaObject::invokeMethod(
        owner, [owner, epoch] { owner->RunTick(epoch); }, Qt::QueuedConnection);
    state->wake.wait(lock, [&] { return state->stop || !state->busy; });
  }
}

void TThreadedTimer::RunTick(std::uint64_t epoch) {
  std::shared_ptr<State> state = state_;
  bool run;
  {
    std::lock_guard lock(state->mutex);
    run = state->enabled && state->epoch == epoch && !state->stop;
  }
  if (run && OnTimer) {
    // A copy: the handler may replace OnTimer or destroy this timer.
    std::function<void()> handler = OnTimer;
    try {
      handler();
    } catch (...) {
      // A failing tick must not stop the timer, nor reach the event loop.
    }
  }
  {
    std::lock_guard lock(state->mutex);
    state->busy = false;
  }
  state->wake.notify_all();
}

}  // namespace syncora
