#pragma once
// The backlog of change shipping at a glance: after every shipping run, the
// hint over the tray icon tells how many statements wait and when the last
// requisition was accepted ("Syncora - 3 pendentes - último envio 12:03:05").
// A backlog left waiting without any acceptance for longer than a threshold
// raises one alert, not one per run; the next acceptance re-arms it.

#include <QDateTime>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

namespace syncora::app {

class BacklogMonitor {
 public:
  struct Outcome {
    QString hint;
    bool alert = false;  // show the failure notice now
  };

  explicit BacklogMonitor(std::chrono::minutes threshold = std::chrono::minutes(30))
      : threshold_(threshold) {}

  // After a run: the statements waiting now (nullopt when they could not be
  // counted: the last count stands) and whether the run's requisition was
  // accepted.
  Outcome AfterRun(std::optional<std::int64_t> pending, bool accepted, const QDateTime& now);

  std::int64_t Pending() const { return pending_; }
  std::chrono::minutes Threshold() const { return threshold_; }
  void SetThreshold(std::chrono::minutes threshold) { threshold_ = threshold; }

  static QString Hint(std::int64_t pending, const std::optional<QDateTime>& lastAccepted,
                      const QDateTime& now);
  static QString AlertText(std::int64_t pending, std::chrono::minutes threshold);

 private:
  std::chrono::minutes threshold_;
  std::int64_t pending_ = 0;
  std::optional<QDateTime> lastAccepted_;
  // Since when statements wait without any acceptance.
  std::optional<QDateTime> waitingSince_;
  bool alerted_ = false;
};

}  // namespace syncora::app
