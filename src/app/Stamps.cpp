/*
 * Formats the local clock for log lines: both stamps give day, month, year and 24-hour time.
 */
#include "app/Stamps.h"

#include <QDateTime>

namespace syncora::app {

QString StampA() {
  return QDateTime::currentDateTime().toString("dd/MM/yyyy - HH:mm:ss");
}
QString StampB() {
  return QDateTime::currentDateTime().toString("dd/MM/yyyy HH:mm:ss");
}

}  // namespace syncora::app
