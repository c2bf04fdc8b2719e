/*
 * Tracks how long instructions have waited to be sent: each run's count and acceptance update the
 * monitor's state, from which a status hint is built, and an alert is raised once per wait when
 * the backlog has waited past the threshold; the wait restarts when a send is accepted and ends
 * when nothing is pending.
 */
#include "app/BacklogMonitor.h"

namespace syncora::app {

BacklogMonitor::Outcome BacklogMonitor::AfterRun(std::optional<std::int64_t> pending, bool accepted,
                                                 const QDateTime& now) {
  // A run without a count keeps the last known one.
  if (pending) pending_ = *pending;
  if (accepted) {
    lastAccepted_ = now;
    waitingSince_.reset();
    alerted_ = false;
  }
  if (pending_ == 0) {
    waitingSince_.reset();
    alerted_ = false;
  } else if (!waitingSince_) {
    waitingSince_ = now;
  }
  Outcome out;
  out.hint = Hint(pending_, lastAccepted_, now);
  const auto waited = waitingSince_ ? std::chrono::milliseconds(waitingSince_->msecsTo(now))
                                    : std::chrono::milliseconds(0);
  // For example, with a 10-minute threshold and waiting since 09:00, the run at 09:10 alerts and
  // the one at 09:12 does not.
  if (waitingSince_ && !alerted_ && waited >= threshold_) {
    alerted_ = true;
    out.alert = true;
  }
  return out;
}

QString BacklogMonitor::Hint(std::int64_t pending, const std::optional<QDateTime>& lastAccepted,
                             const QDateTime& now) {
  QString when = QStringLiteral("nenhum envio desde o início");
  if (lastAccepted) {
    when = QStringLiteral("último envio ") +
           lastAccepted->toString(lastAccepted->date() == now.date()
                                      ? QStringLiteral("HH:mm:ss")
                                      : QStringLiteral("dd/MM/yyyy HH:mm:ss"));
  }
  return QStringLiteral("Syncora - %1 pendentes - %2").arg(pending).arg(when);
}

QString BacklogMonitor::AlertText(std::int64_t pending, std::chrono::minutes threshold) {
  return QStringLiteral(
             "%1 instruções aguardam envio há mais de %2 minutos!\rVerifique a conexão com o "
             "servidor.")
      .arg(pending)
      .arg(threshold.count());
}

}  // namespace syncora::app
