#pragma once
// Where the agent's work runs: workers that free themselves, hand-overs to the
// main thread, and the flag that says the program is ending. The jobs start
// every worker and every hand-over through it, never through the threads'
// own functions, so that the end of the program reaches all of them.

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class QObject;

namespace syncora::app {

class Presentation;

class Runner {
 public:
  // A worker that cannot start is logged on `presentation` (TryStartWorker).
  explicit Runner(Presentation& presentation);
  ~Runner();

  // The program is ending: nothing new starts and nobody is asked anything.
  // From any thread.
  bool Closing() const { return closing_; }
  void SetClosing() { closing_ = true; }

  // Starts `body` on a worker that frees itself; `onTerminate` then runs on
  // the main thread (unless the runner is gone). Throws std::runtime_error
  // when no thread can be started.
  void StartWorker(std::function<void()> body, std::function<void()> onTerminate = {});
  // StartWorker, with a thread that cannot start logged and answered false.
  bool TryStartWorker(std::function<void()> body, std::function<void()> onTerminate = {});
  // Queues `step` to the main thread without waiting for it; from any thread.
  void Post(std::function<void()> step);
  // Runs `step` on the main thread and waits for it; on the main thread
  // itself it runs in place.
  void Synchronize(const std::function<void()>& step);

 private:
  Presentation& presentation_;
  // The context of every worker's termination handler and every posted step.
  std::unique_ptr<QObject> context_;
  std::atomic<bool> closing_{false};
};

}  // namespace syncora::app
