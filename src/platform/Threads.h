#pragma once
// Worker threads and the synchronous hand-over to the main thread.
//
// A worker runs its body on a thread of its own and frees itself when the body
// has ended; its termination handler then runs on the main thread. A worker
// gives results back only through Synchronize (the worker waits until the main
// thread has run the step) or through its termination handler.

#include <functional>

class QObject;

namespace syncora {

// Starts `body` on a new thread. When it has ended (normally or by an
// exception, which is swallowed), `onTerminate` runs on the main thread,
// unless `context` has been destroyed meanwhile. Returns at once.
// Throws std::runtime_error when the thread cannot be started.
void StartWorker(QObject* context, std::function<void()> body,
                 std::function<void()> onTerminate = {});

// Runs `step` on the main thread and waits until it has returned. Called on the
// main thread itself, it runs `step` in place. An exception thrown by `step`
// is carried back and rethrown on the calling thread.
void Synchronize(const std::function<void()>& step);

// True on the thread that runs the application's event loop.
bool IsMainThread();

// Number of workers whose termination handler has not run yet.
int RunningWorkers();

// Serves the main thread's events until no worker is running or `timeoutMs`
// has passed. Returns whether all workers ended. For tests and shutdown.
bool WaitForWorkers(int timeoutMs);

}  // namespace syncora
