/*
 * Drives the cloud-copy check from timer ticks. Tick runs only when the check is available, no run
 * is in flight, no synchronisation runs, shipping is on and a token exists. It then starts one
 * worker that reads the cloud results, hands them to the shared CopyCheck and steps it on a fresh
 * local connection. The worker fills a shared Outcome. The termination handler, on the main
 * thread, clears inFlight_ and gives the outcome to Present, which logs and notifies. A pending
 * restart_ replaces the CopyCheck just before the next run starts.
 */
#include "app/CloudCheck.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>

#include "app/Presentation.h"
#include "app/Runner.h"
#include "app/ServiceAccess.h"
#include "app/Stamps.h"
#include "check/CloudResults.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "store/Connection.h"

namespace syncora::app {

struct CloudCheck::Outcome {
  bool unknown = false;  // the service does not know the request
  std::vector<check::Chunk> fresh;
  std::optional<check::PassVerdict> pass;
  QString failure;
};

CloudCheck::CloudCheck(Presentation& presentation, Runner& runner, TThreadedTimer& timerConferencia,
                       const ServiceAccess& access, std::function<bool()> shippingOn,
                       std::function<bool()> syncInFlight)
    : presentation_(presentation),
      runner_(runner),
      timer_(timerConferencia),
      access_(access),
      shippingOn_(std::move(shippingOn)),
      syncInFlight_(std::move(syncInFlight)),
      check_(std::make_shared<check::CopyCheck>(AppSettings().checkChunkRows)) {}

CloudCheck::~CloudCheck() = default;

void CloudCheck::Start() {
  const int perMinute = AppSettings().checkChunksPerMinute;
  if (perMinute <= 0) return;
  // The interval is 60000 ms divided by the runs per minute: 4 per minute gives 15000 ms. More
  // than 60000 per minute would give 0 ms, so max clamps it to 1.
  timer_.SetInterval(std::max(1, 60000 / perMinute));
  timer_.SetEnabled(true);
}

QString CloudCheck::PassLine(const check::PassVerdict& verdict, const QString& time) {
  // With no drifting chunks the line counts the equal tables. Otherwise it lists what differs and,
  // when there are any, the tables without a primary key.
  if (verdict.drifting.empty())
    return QStringLiteral("Cópia na nuvem conferida %1 — %2 tabelas iguais")
        .arg(time)
        .arg(verdict.EqualTables());
  QStringList parts;
  for (const auto& c : verdict.drifting) parts << QString::fromStdString(c.Describe());
  QString line =
      QStringLiteral("Cópia na nuvem conferida %1 — difere: %2").arg(time, parts.join(", "));
  if (!verdict.unkeyed.empty()) {
    QStringList unkeyed;
    for (const auto& t : verdict.unkeyed) unkeyed << QString::fromStdString(t);
    line += " (sem chave primária, não reparadas: " + unkeyed.join(", ") + ")";
  }
  return line;
}

void CloudCheck::Tick() {
  if (unavailable_ || inFlight_) return;
  if (syncInFlight_()) {
    // The copy is being replaced: what was checked of it no longer holds.
    restart_ = true;
    return;
  }
  if (!shippingOn_() || access_.Token.isEmpty()) return;
  if (restart_) {
    check_ = std::make_shared<check::CopyCheck>(AppSettings().checkChunkRows);
    restart_ = false;
  }
  inFlight_ = true;
  auto outcome = std::make_shared<Outcome>();
  // The worker holds its own shared_ptr, so a restart that replaces check_ during a run does not
  // destroy the object the worker still uses.
  auto check = check_;
  const std::string apiUrl = access_.UrlApiReplicador.toStdString();
  const std::string token = access_.Token.toStdString();
  const bool started = runner_.TryStartWorker(
      [check, outcome, apiUrl, token] {
        try {
          const auto results = check::ReadCloudResults(apiUrl, token);
          // No results marks the service as not knowing the request. The worker returns before
          // Step, so nothing is written.
          if (!results) {
            outcome->unknown = true;
            return;
          }
          outcome->fresh = check->Take(*results);
          outcome->pass = check->TakeFinishedPass();
          store::Connection conn;
          check->Step(conn);
        } catch (const std::exception& e) {
          outcome->failure = QString::fromUtf8(e.what());
        }
      },
      [this, outcome] {
        inFlight_ = false;
        if (!runner_.Closing()) Present(*outcome);
      });
  // When no worker could start, the termination handler never runs. inFlight_ is cleared here, or
  // every later tick would return early.
  if (!started) inFlight_ = false;
}

void CloudCheck::Present(const Outcome& outcome) {
  if (outcome.unknown) {
    unavailable_ = true;
    timer_.SetEnabled(false);
    presentation_.Log("Conferência da cópia na nuvem desligada: o serviço não a oferece - " +
                      StampA());
    return;
  }
  if (!outcome.failure.isEmpty()) {
    // An identical failure is logged once. Because a successful run clears lastFailure_ below, the
    // same failure after a success is logged again.
    if (outcome.failure != lastFailure_)
      presentation_.Log("erro conferir cópia na nuvem - " + outcome.failure + " - " + StampA());
    lastFailure_ = outcome.failure;
    return;
  }
  lastFailure_.clear();
  if (!outcome.fresh.empty()) {
    QStringList parts;
    for (const auto& c : outcome.fresh) parts << QString::fromStdString(c.Describe());
    const QString text = "Cópia na nuvem difere do banco local: " + parts.join(", ");
    presentation_.Log(text + " - " + StampA());
    presentation_.Notice(Look::Failure, text, Picture::Information);
  }
  if (outcome.pass) {
    line_ = PassLine(*outcome.pass, QDateTime::currentDateTime().toString("HH:mm"));
    presentation_.SetConferencia(line_);
    // The log gets a verdict when it changes, not every pass.
    const QString verdict = PassLine(*outcome.pass, {});
    if (verdict != lastVerdict_) presentation_.Log(line_ + " - " + StampA());
    lastVerdict_ = verdict;
  }
}

}  // namespace syncora::app
