#include "platform/Threads.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <exception>
#include <stdexcept>

namespace syncora {
namespace {
std::atomic<int> g_running{0};
}

bool IsMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void StartWorker(QObject* context, std::function<void()> body, std::function<void()> onTerminate) {
  QThread* thread = QThread::create([body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // A worker ends silently on any error its body did not handle itself.
    }
  });
  if (!thread) throw std::runtime_error("Não foi possível criar a thread");
  // The thread object belongs to the thread that created it. Created by a
  // worker (one stage starting the next), it would belong to a thread that has
  // ended by the time deleteLater() is called, and would never be freed.
  if (auto* app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread())
    thread->moveToThread(app->thread());
  ++g_running;
  QPointer<QObject> guard(context);
  const bool hasContext = context != nullptr;
  // The finished signal is delivered to the main thread (the receiver lives
  // there); the thread object deletes itself afterwards.
  QObject::connect(thread, &QThread::finished, QCoreApplication::instance(),
                   [thread, guard, hasContext, onTerminate = std::move(onTerminate)] {
                     if (onTerminate && (!hasContext || guard)) {
                       try {
                         onTerminate();
                       } catch (...) {
                       }
                     }
                     --g_running;
                     thread->deleteLater();
                   });
  thread->start();
  if (!thread->isRunning() && !thread->isFinished()) {
    --g_running;
    thread->deleteLater();
    throw std::runtime_error("Não foi possível iniciar a thread");
  }
}

void Synchronize(const std::function<void()>& step) {
  if (IsMainThread() || !QCoreApplication::instance()) {
    step();
    return;
  }
  std::exception_ptr error;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        try {
          step();
        } catch (...) {
          error = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (error) std::rethrow_exception(error);
}

int RunningWorkers() {
  return g_running.load();
}

bool WaitForWorkers(int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (g_running.load() > 0) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace syncora
