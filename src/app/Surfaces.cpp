/*
 * Formats the local clock as the two log stamps, and wraps StartWorker so that a thread that
 * cannot start becomes one stamped log line and a false result for the caller.
 */
#include "app/Surfaces.h"

#include <QDateTime>
#include <exception>

namespace syncora::app {

QString StampA() {
  return QDateTime::currentDateTime().toString("dd/MM/yyyy - HH:mm:ss");
}
QString StampB() {
  return QDateTime::currentDateTime().toString("dd/MM/yyyy HH:mm:ss");
}

bool Surfaces::TryStartWorker(std::function<void()> body, std::function<void()> onTerminate) {
  try {
    StartWorker(std::move(body), std::move(onTerminate));
    return true;
  } catch (const std::exception& e) {
    Log("Falha ao iniciar tarefa: " + QString::fromUtf8(e.what()) + " - " + StampA());
    return false;
  }
}

}  // namespace syncora::app
