#pragma once
// A periodic timer whose waiting is done by a thread of its own.
//
// The waiting thread never runs the handler: when a wait runs out it hands the
// tick to the main thread and sleeps until the handler has returned. So the
// handler always runs on the main thread, never overlaps itself (even when it
// opens a modal box that runs a nested event loop), and the next tick comes one
// full interval after the previous handler returned, however long it took.
//
// Rules callers rely on:
// - Enabling a disabled timer starts a full wait; enabling an enabled one
//   changes nothing.
// - A different interval restarts the wait when enabled; the same interval
//   changes nothing; while disabled the interval is only stored.
// - An interval of 0 (or below) keeps the timer enabled but it never ticks.
//   Setting a positive interval afterwards starts a full wait of that interval,
//   so the timer ticks again (a change of interval always restarts the wait).
// - A tick handed to the main thread but not yet run is dropped when the timer
//   was disabled meanwhile (also when it was enabled again since then).
// - An exception escaping the handler is swallowed; the timer keeps ticking.
// - The handler may disable, re-enable, change or even destroy its own timer.
// - Destruction stops the waiting thread and joins it; it never waits for the
//   main thread, so it cannot deadlock.

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace syncora {

class TThreadedTimer : public QObject {
  Q_OBJECT

 public:
  explicit TThreadedTimer(QObject* parent = nullptr);
  ~TThreadedTimer() override;

  TThreadedTimer(const TThreadedTimer&) = delete;
  TThreadedTimer& operator=(const TThreadedTimer&) = delete;

  void SetInterval(int ms);
  int Interval() const;
  void SetEnabled(bool enabled);
  bool Enabled() const;
  // Disables the timer for good: later SetEnabled(true) calls are ignored, so
  // nothing still running (a worker's hand-over, a termination handler) can
  // bring it back while the program ends.
  void Stop();
  bool Stopped() const;

  // Whether a tick has been handed to the main thread and not finished there
  // yet (waiting in the queue or running). For tests and diagnostics.
  bool TickInFlight() const;

  // Runs on the main thread at every tick.
  std::function<void()> OnTimer;

 private:
  struct State;

  void EnsureThread();
  void RunTick(std::uint64_t epoch);
  static void WaitLoop(std::shared_ptr<State> state, TThreadedTimer* owner);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace syncora
