// Change shipping: on each tick of timerCriaRequisicoes one run on a worker
// packs pending captured statements into a requisition and sends the oldest
// pending requisition to the replication service; accepted requisitions move
// to the archive tables.

#include "app/Shipping.h"

#include <QDateTime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/Presentation.h"
#include "app/Runner.h"
#include "app/ServiceAccess.h"
#include "app/Stamps.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "service/Backlog.h"
#include "service/Endpoints.h"
#include "service/Outbox.h"
#include "store/Archive.h"
#include "store/Connection.h"

namespace syncora::app {

Shipping::Shipping(Presentation& presentation, Runner& runner, TThreadedTimer& timerCriaRequisicoes,
                   const ServiceAccess& access, std::function<void()> startSynchronisation)
    : presentation_(presentation),
      runner_(runner),
      timerCriaRequisicoes_(timerCriaRequisicoes),
      access_(access),
      startSynchronisation_(std::move(startSynchronisation)) {
  // The shipping interval until a configuration answer brings its own
  // ("tempocriareq"): 5 s unless the settings say otherwise.
  timerCriaRequisicoes_.SetInterval(static_cast<int>(AppSettings().shippingInterval.count()));
}

void Shipping::SetInterval(int ms) {
  timerCriaRequisicoes_.SetInterval(ms);
}

int Shipping::Interval() const {
  return timerCriaRequisicoes_.Interval();
}

void Shipping::Configure(const Configuration& config) {
  clienteOK_ = config.ClienteOK;
  bancoConnect_ = config.conectbanco;
  bancoCliente_ = config.banco;
  pacoteEnvio_ = config.pacote;
}

void Shipping::Enable() {
  fluxoRequisicoes_ = true;
  timerCriaRequisicoes_.SetEnabled(true);
}

void Shipping::Disable() {
  fluxoRequisicoes_ = false;
  timerCriaRequisicoes_.SetEnabled(false);
}

bool Shipping::Enabled() const {
  return timerCriaRequisicoes_.Enabled();
}

void Shipping::Tick() {
  if (access_.Token.isEmpty() || !clienteOK_ || bancoConnect_ == CloudDb::Unknown) return;
  if (bancoConnect_ == CloudDb::Missing) {
    if (presentation_.Ask("Banco de dados nuvem não criado, deseja criar agora?"))
      startSynchronisation_();
    else
      bancoConnect_ = CloudDb::Unknown;  // idle until the next configuration answer
    return;
  }
  if (!fluxoRequisicoes_ || inFlight_) return;
  // The gate closes here, on the main thread, before the worker exists: two
  // ticks closer together than a thread's start-up never start two runs, which
  // could pack the same statements twice or archive what the other sent.
  fluxoRequisicoes_ = false;
  inFlight_ = true;
  const RunContext context{access_.UrlApiReplicador.toStdString(), access_.Token.toStdString(),
                           access_.UrlBancoReplicador.toStdString(), bancoCliente_.toStdString(),
                           pacoteEnvio_.toStdString()};
  auto outcome = std::make_shared<Outcome>();
  const bool started = runner_.TryStartWorker(
      [this, context, outcome] {
        try {
          ShippingRun(context, *outcome);
        } catch (const std::exception&) {
          // A request error: the requisition goes out again on the next tick.
        }
        // The backlog after the run, whatever became of it: the hint counts
        // what really waits. A run that found nothing to pack and nothing
        // pending already knows it is empty.
        if (outcome->idle) {
          outcome->pending = 0;
          return;
        }
        try {
          store::Connection conn;
          outcome->pending = service::ReadBacklog(conn).Total();
        } catch (const std::exception&) {
          // Not counted: the hint keeps the last count.
        }
      },
      [this, outcome] { RetornoRequisicoes(*outcome); });
  if (!started) RetornoRequisicoes(Outcome{});
}

void Shipping::ShippingRun(const RunContext& context, Outcome& outcome) {
  // What the run is doing, for the log line of a database failure.
  QString step = "erro ler requisições pendentes - ";
  try {
    store::Connection conn;
    service::Outbox outbox(conn);

    if (!outbox.PendingRequisition()) {
      const auto batch = service::ParseBatchSize(context.pacote);
      step = "erro empacotar instruções - ";
      try {
        // Packing archives the packed sqllog rows itself, once their
        // requisition is stored.
        outbox.PackRequisition(batch);
      } catch (const service::PackError& e) {
        outcome.logLine =
            (e.detail() ? "erro criar detalhe da requisição - " : "erro criar requisição - ") +
            QString::fromUtf8(e.what());
        return;
      }
    }

    step = "erro ler requisições pendentes - ";
    const auto pending = outbox.PendingRequisition();
    if (!pending) {
      outcome.idle = true;
      return;
    }
    step = QString("erro ler requisição %1 - ").arg(*pending);
    auto body = service::BuildRequisitionBody(outbox.Statements(*pending));
    const auto request = service::ShippingRequest(context.apiUrl, context.token, context.urlBanco,
                                                  context.bancoCliente, *pending, std::move(body));
    const auto resp = request.Execute(service::Method::Post);
    const QString content = QString::fromStdString(resp.Content);
    if (resp.StatusCode == 200) {
      // Exactly the requisition that was sent moves to the archive; anything
      // else in the outbox (rows of a transaction still open elsewhere) is
      // not this run's to touch.
      step = QString("erro arquivar requisição %1 - ").arg(*pending);
      store::ArquivarDetRequisicoes({*pending});
      store::ArquivarRequisicoes({*pending});
      outcome.accepted = true;
      outcome.logLine = content;
      outcome.detailOnly = true;
    } else {
      outcome.logLine = content;
    }
  } catch (const store::DbError& e) {
    // The requisition stays pending and goes out again on the next tick; the
    // log says why this one did not get through.
    outcome.failure = step + QString::fromUtf8(e.what());
  } catch (const std::invalid_argument&) {
    // A batch size that is no number: refused before any SQL is built, on
    // every tick, until the configuration brings a valid one.
  }
  // Request errors end the run without a line, as every answer other than
  // 200 is logged in full instead.
}

void Shipping::LogFailure(const QString& line) {
  const QDateTime now = QDateTime::currentDateTime();
  if (line == lastFailure_ && lastFailureLogged_.isValid() && lastFailureLogged_.secsTo(now) < 60)
    return;
  lastFailure_ = line;
  lastFailureLogged_ = now;
  presentation_.Log(line + " - " + StampA());
}

void Shipping::RetornoRequisicoes(const Outcome& outcome) {
  inFlight_ = false;
  fluxoRequisicoes_ = true;
  // What the run logged reaches the log also while the program ends.
  if (outcome.logLine) {
    if (outcome.detailOnly)
      presentation_.LogDetail(*outcome.logLine);
    else
      presentation_.Log(*outcome.logLine);
  }
  if (!runner_.Closing()) PresentOutcome(outcome);
  // Whoever waited for this run goes on now that it is over.
  if (auto waiting = std::exchange(runEnded_, nullptr)) waiting();
}

void Shipping::PresentOutcome(const Outcome& outcome) {
  if (!outcome.failure.isEmpty()) {
    LogFailure(outcome.failure);
  } else if (outcome.accepted || outcome.idle) {
    lastFailure_.clear();
  }
  const auto shown =
      backlog_.AfterRun(outcome.pending, outcome.accepted, QDateTime::currentDateTime());
  presentation_.SetTrayHint(shown.hint);
  if (shown.alert)
    presentation_.Notice(Look::Failure,
                         BacklogMonitor::AlertText(backlog_.Pending(), backlog_.Threshold()),
                         Picture::Information);
}

}  // namespace syncora::app
