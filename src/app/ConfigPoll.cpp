// Configuration poll: every 5 s until one answer with status 200 arrives, ask
// the replication service for this client's operating parameters and decide
// whether change shipping runs.

#include "app/ConfigPoll.h"

#include <memory>

#include "app/Presentation.h"
#include "app/Runner.h"
#include "app/ServiceAccess.h"
#include "app/ShippingSwitch.h"
#include "app/Stamps.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "service/Endpoints.h"

namespace syncora::app {
namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

ConfigPoll::ConfigPoll(Presentation& presentation, Runner& runner, TThreadedTimer& timerConexaoAPI,
                       const ServiceAccess& access, ShippingSwitch& shipping,
                       std::function<void()> startSynchronisation,
                       std::function<bool()> synchronisationInProgress)
    : presentation_(presentation),
      runner_(runner),
      timerConexaoAPI_(timerConexaoAPI),
      access_(access),
      shipping_(shipping),
      startSynchronisation_(std::move(startSynchronisation)),
      synchronisationInProgress_(std::move(synchronisationInProgress)) {
  // timerConexaoAPI's interval (5 s unless the settings say otherwise).
  timerConexaoAPI_.SetInterval(static_cast<int>(AppSettings().configPollInterval.count()));
}

void ConfigPoll::Start(bool sincroBanco) {
  fluxoConexaoAPI_ = true;
  timerConexaoAPI_.SetEnabled(true);
  sincroBanco_ = sincroBanco;
}

void ConfigPoll::SynchronisationCompleted() {
  sincroBanco_ = false;
  timerConexaoAPI_.SetEnabled(true);
}

void ConfigPoll::ChecarConfig(const QString& token, const QString& urlBanco) {
  if (token.isEmpty()) {
    presentation_.SetCliente("Token inválido!");
    timerConexaoAPI_.SetEnabled(false);
    return;
  }
  presentation_.Log("Entrou timer tentativa conexão - " + StampA());
  if (!fluxoConexaoAPI_ || inFlight_) return;
  // Closed on the main thread before the worker starts; its termination
  // handler opens it again.
  fluxoConexaoAPI_ = false;
  inFlight_ = true;

  const std::string apiUrl = access_.UrlApiReplicador.toStdString();
  const std::string tokenText = token.toStdString();
  const std::string urlBancoText = urlBanco.toStdString();
  auto answer = std::make_shared<Answer>();
  answer->config = config_;
  const bool started = runner_.TryStartWorker(
      [this, apiUrl, tokenText, urlBancoText, answer] {
        try {
          service::ServiceResponse resp;
          try {
            auto request = service::ConfigRequest(apiUrl, tokenText, urlBancoText);
            request.SetTable(&answer->mtDadosConfig);
            resp = request.Execute(service::Method::Get);
          } catch (const service::RequestError& e) {
            answer->requestError = QString::fromUtf8(e.what());
            throw;
          }
          if (resp.StatusCode != 200) return;
          answer->answered = true;
          answer->content = resp.Content;
          ReadConfiguration(answer->mtDadosConfig, answer->config);
          answer->complete = true;
        } catch (...) {
          // A request error (logged above), a load error, a missing member or
          // a non-numeric interval ends the evaluation; the end step follows.
        }
      },
      [this, answer] { RetornoConfig(*answer); });
  if (!started) {
    inFlight_ = false;
    fluxoConexaoAPI_ = true;
  }
}

void ConfigPoll::Adopt(const Configuration& config) {
  Apply(config, true);
}

void ConfigPoll::Apply(const Configuration& config, bool complete) {
  if (config.tempocriareq) shipping_.SetInterval(*config.tempocriareq);
  config_ = config;
  shipping_.Configure(config_);
  if (!complete) return;
  if (config_.ClienteOK) {
    presentation_.SetSyncEnabled(true);
    // A synchronisation under way owns shipping until the cloud restore is
    // done: a statement shipped before the restore would be wiped by it.
    if (sincroBanco_ || synchronisationInProgress_())
      shipping_.Disable();
    else
      shipping_.Enable();
  } else {
    shipping_.Disable();
    presentation_.SetSyncEnabled(false);
  }
}

void ConfigPoll::RetornoConfig(Answer& answer) {
  if (answer.requestError) presentation_.Log(*answer.requestError);
  if (answer.answered) {
    // The first status-200 answer ends the poll, whatever it holds.
    timerConexaoAPI_.SetEnabled(false);
    Apply(answer.config, answer.complete);
    if (answer.complete) {
      try {
        PresentConfig(answer.content, answer.mtDadosConfig);
      } catch (...) {
        // A member the presenter reads was missing: what it showed stays.
      }
    }
  }
  if (!shipping_.Enabled()) presentation_.Log("Não conseguiu conexão - " + StampA());

  inFlight_ = false;
  fluxoConexaoAPI_ = true;
  // While the program ends nobody is asked anything.
  if (runner_.Closing()) return;
  if (!config_.CloudDatabaseUnknown() && !sincroBanco_) return;
  shipping_.Disable();
  // While a question is open, further polls end behind it; asking again would
  // stack one box per poll (every 5 s while the service is unreachable).
  if (questionOpen_) return;
  questionOpen_ = true;
  const bool yes =
      presentation_.Ask(sincroBanco_ ? "Deseja continuar com o sincronismo do banco?"
                                     : "Banco de dados nuvem não criado, deseja criar agora?");
  questionOpen_ = false;
  if (yes && !runner_.Closing()) startSynchronisation_();
}

void ConfigPoll::PresentConfig(const std::string& content, const service::MemTable& mt) {
  presentation_.Log(Q(content));
  presentation_.Log("conexãobanco: " + Q(mt.AsString("conectbanco")));
  const std::string errobanco = mt.AsString("errobanco");
  if (!errobanco.empty()) presentation_.Log("errobanco: " + Q(errobanco));
  presentation_.Log("banco: " + Q(mt.AsString("banco")));
  presentation_.Log("tempocriareq: " + Q(mt.AsString("tempocriareq")));
  presentation_.Log("tempoenviaeq: " + Q(mt.AsString("tempoenviaeq")));
  presentation_.Log("tempoconsultareq: " + Q(mt.AsString("tempoconsultareq")));
  presentation_.Log("pacote: " + Q(mt.AsString("pacote")));
  const QString msgretorno = Q(mt.AsString("msgretorno"));
  presentation_.Log("msgretorno: " + msgretorno);

  presentation_.SetConexao("Servidor API conectado com sucesso...");
  const bool connected = config_.conectbanco == CloudDb::Connected;
  if (msgretorno == "OK") {
    presentation_.SetCliente(connected
                                 ? "Configurações recebidas - Banco nuvem conectado com sucesso!"
                                 : "Configurações recebidas - Banco nuvem não existe!");
    if (!config_.ClienteOK) {
      presentation_.Notice(
          Look::Failure,
          "Erro nas configuraões do servidor nuvem!\rEntre em contato com o suporte.",
          Picture::Error);
    }
  } else {
    presentation_.SetCliente(msgretorno + (connected ? " - Banco nuvem conectado com sucesso!"
                                                     : " - Banco nuvem não existe!"));
  }
}

}  // namespace syncora::app
