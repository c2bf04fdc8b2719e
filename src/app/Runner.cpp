/*
 * Implements Runner by handing worker starts and blocking hand-overs to the platform thread
 * functions. context_ is the QObject that every termination handler and every posted step is bound
 * to, so destroying the Runner cancels those that have not yet run.
 */
#include "app/Runner.h"

#include <QObject>
#include <exception>

#include "app/Presentation.h"
#include "app/Stamps.h"
#include "platform/Threads.h"

namespace syncora::app {

Runner::Runner(Presentation& presentation)
    : presentation_(presentation), context_(std::make_unique<QObject>()) {}

Runner::~Runner() = default;

void Runner::StartWorker(std::function<void()> body, std::function<void()> onTerminate) {
  syncora::StartWorker(context_.get(), std::move(body), std::move(onTerminate));
}

bool Runner::TryStartWorker(std::function<void()> body, std::function<void()> onTerminate) {
  // A std::exception from StartWorker is logged with a timestamp and turned into false, so the
  // caller can run its fallback instead.
  try {
    StartWorker(std::move(body), std::move(onTerminate));
    return true;
  } catch (const std::exception& e) {
    presentation_.Log("Falha ao iniciar tarefa: " + QString::fromUtf8(e.what()) + " - " + StampA());
    return false;
  }
}

void Runner::Post(std::function<void()> step) {
  // The queued step runs in the thread owning context_, the one that built the Runner, and is
  // discarded if context_ is destroyed first.
  QMetaObject::invokeMethod(context_.get(), std::move(step), Qt::QueuedConnection);
}

void Runner::Synchronize(const std::function<void()>& step) {
  syncora::Synchronize(step);
}

}  // namespace syncora::app
