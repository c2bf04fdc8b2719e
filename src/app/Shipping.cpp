// Change shipping: on each tick of timerCriaRequisicoes one run on a worker
// packs pending captured statements into a requisition and sends the oldest
// pending requisition to the replication service; accepted requisitions move
// to the archive tables.

#include "app/Shipping.h"

#include <QDateTime>
#include <memory>

#include "app/ServiceAccess.h"
#include "app/Surfaces.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "service/Backlog.h"
#include "service/Endpoints.h"
#include "service/Outbox.h"
#include "store/Archive.h"
#include "store/Connection.h"

namespace syncora::app {

Shipping::Shipping(Surfaces& surfaces, TThreadedTimer& timerCriaRequisicoes,
                   const ServiceAccess& access, std::function<void()> startSynchronisation)
    : surfaces_(surfaces),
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
    if (surfaces_.Ask("Banco de dados nuvem não criado, deseja criar agora?"))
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
  const bool started = surfaces_.TryStartWorker(
      [this, context, outcome] {
        ShippingRun(context, *outcome);
        // The backlog after the run. A run that found nothing to pack and
        // nothing pending already knows it is empty.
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
  store::Connection conn;
  service::Outbox outbox(conn);

  if (!outbox.PendingRequisition()) {
    const auto batch = service::ParseBatchSize(context.pacote);
    try {
      // Packing archives the packed sqllog rows itself, once their
      // requisition is stored.
      outbox.PackRequisition(batch);
    } catch (const service::PackError& e) {
      surfaces_.Log(
          (e.detail() ? "erro criar detalhe da requisição - " : "erro criar requisição - ") +
          QString::fromUtf8(e.what()));
      return;
    }
  }

  const auto pending = outbox.PendingRequisition();
  if (!pending) {
    outcome.idle = true;
    return;
  }
  const auto request = service::ShippingRequest(
      context.apiUrl, context.token, context.urlBanco, context.bancoCliente, *pending,
      service::BuildRequisitionBody(outbox.Statements(*pending)));
  const auto resp = request.Execute(service::Method::Post);
  const QString content = QString::fromStdString(resp.Content);
  if (resp.StatusCode == 200) {
    store::ArquivarDetRequisicoes();
    store::ArquivarRequisicoes();
    outcome.accepted = true;
    surfaces_.LogDetail(content);
  } else {
    surfaces_.Log(content);
  }
}

void Shipping::RetornoRequisicoes(const Outcome& outcome) {
  inFlight_ = false;
  fluxoRequisicoes_ = true;
  if (surfaces_.Closing()) return;
  const auto shown =
      backlog_.AfterRun(outcome.pending, outcome.accepted, QDateTime::currentDateTime());
  surfaces_.SetTrayHint(shown.hint);
  if (shown.alert)
    surfaces_.Notice("Office2007Pink",
                     BacklogMonitor::AlertText(backlog_.Pending(), backlog_.Threshold()), 1);
}

}  // namespace syncora::app
