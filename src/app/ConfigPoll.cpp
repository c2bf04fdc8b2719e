// Configuration poll: every 5 s until one answer with status 200 arrives, ask
// the replication service for this client's operating parameters and decide
// whether change shipping runs.

#include <QMetaObject>

#include "app/Inicial.h"
#include "platform/Dialogs.h"
#include "platform/NoticePresenter.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "platform/Threads.h"
#include "service/Endpoints.h"
#include "service/MemTable.h"

namespace syncora::app {
namespace {

// Interval from "tempocriareq": a decimal integer, as the service sends it.
int ParseInterval(const std::string& text) {
  size_t used = 0;
  const long long v = std::stoll(text, &used, 10);  // throws when not a number
  if (used != text.size() || v < INT_MIN || v > INT_MAX) throw std::invalid_argument(text);
  return static_cast<int>(v);
}

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

void TfrmInicial::timerConexaoAPITimer() {
  ChecarConfig(Token, UrlBancoReplicador);
}

void TfrmInicial::ChecarConfig(const QString& token, const QString& urlBanco) {
  if (token.isEmpty()) {
    lbCliente->SetCaption("Token inválido!");
    timerConexaoAPI->SetEnabled(false);
    return;
  }
  memoLog->Append("Entrou timer tentativa conexão - " + StampA());
  if (!FluxoConexaoAPI || configInFlight_) return;
  // Closed on the main thread before the worker starts; its termination
  // handler opens it again.
  FluxoConexaoAPI = false;
  configInFlight_ = true;

  const std::string apiUrl = UrlApiReplicador.toStdString();
  const std::string tokenText = token.toStdString();
  const std::string urlBancoText = urlBanco.toStdString();
  const bool started = StartWorker(
      [this, apiUrl, tokenText, urlBancoText] {
        service::MemTable mtDadosConfig;
        try {
          service::ServiceResponse resp;
          try {
            auto request = service::ConfigRequest(apiUrl, tokenText, urlBancoText);
            request.SetTable(&mtDadosConfig);
            resp = request.Execute(service::Method::Get);
          } catch (const service::RequestError& e) {
            Log(QString::fromUtf8(e.what()));
            throw;
          }
          if (resp.StatusCode == 200) {
            Synchronize([this] { timerConexaoAPI->SetEnabled(false); });
            const std::string tempocriareq = mtDadosConfig.AsString("tempocriareq");
            if (!tempocriareq.empty()) {
              const int interval = ParseInterval(tempocriareq);
              Synchronize([this, interval] { timerCriaRequisicoes->SetInterval(interval); });
            }
            PacoteEnvio = Q(mtDadosConfig.AsString("pacote"));
            // Members are read in this order, stopping at the first that fails
            // the rule; a missing one ends the worker.
            auto has = [&](const char* name) { return !mtDadosConfig.AsString(name).empty(); };
            ClienteOK = has("tempocriareq") && has("tempoenviaeq") && has("tempoconsultareq") &&
                        has("pacote") && mtDadosConfig.AsString("msgretorno") == "OK" &&
                        has("banco");
            BancoConnect =
                QString(mtDadosConfig.AsString("conectbanco") == "true" ? "true" : "false");
            ErroBancoNuvem = Q(mtDadosConfig.AsString("errobanco"));
            BancoCliente = Q(mtDadosConfig.AsString("banco"));
            if (ClienteOK) {
              Synchronize([this] {
                btSincronizar->SetEnabledEcho(true);
                if (SincroBanco) {
                  FluxoRequisicoes = false;
                  timerCriaRequisicoes->SetEnabled(false);
                } else {
                  FluxoRequisicoes = true;
                  timerCriaRequisicoes->SetEnabled(true);
                }
              });
            } else {
              FluxoRequisicoes = false;
              Synchronize([this] {
                timerCriaRequisicoes->SetEnabled(false);
                btSincronizar->SetEnabledEcho(false);
              });
            }
            Synchronize([this, &resp, &mtDadosConfig] { PresentConfig(resp, mtDadosConfig); });
          }
        } catch (...) {
          // A request error (logged above), a load error, a missing member or
          // a non-numeric interval ends the evaluation; the end step follows.
        }
        Synchronize([this] {
          if (!timerCriaRequisicoes->Enabled())
            memoLog->Append("Não conseguiu conexão - " + StampA());
        });
      },
      [this] { RetornoConfig(); });
  if (!started) {
    configInFlight_ = false;
    FluxoConexaoAPI = true;
  }
}

void TfrmInicial::PresentConfig(const service::ServiceResponse& resp, const service::MemTable& mt) {
  memoLog->Append(Q(resp.Content));
  memoLog->Append("conexãobanco: " + Q(mt.AsString("conectbanco")));
  const std::string errobanco = mt.AsString("errobanco");
  if (!errobanco.empty()) memoLog->Append("errobanco: " + Q(errobanco));
  memoLog->Append("banco: " + Q(mt.AsString("banco")));
  memoLog->Append("tempocriareq: " + Q(mt.AsString("tempocriareq")));
  memoLog->Append("tempoenviaeq: " + Q(mt.AsString("tempoenviaeq")));
  memoLog->Append("tempoconsultareq: " + Q(mt.AsString("tempoconsultareq")));
  memoLog->Append("pacote: " + Q(mt.AsString("pacote")));
  const QString msgretorno = Q(mt.AsString("msgretorno"));
  memoLog->Append("msgretorno: " + msgretorno);

  lbConexao->SetCaption("Servidor API conectado com sucesso...");
  const bool connected = BancoConnect.Get() == "true";
  if (msgretorno == "OK") {
    lbCliente->SetCaption(connected ? "Configurações recebidas - Banco nuvem conectado com sucesso!"
                                    : "Configurações recebidas - Banco nuvem não existe!");
    if (!ClienteOK) {
      Notice("Office2007Pink",
             "Erro nas configuraões do servidor nuvem!\rEntre em contato com o suporte.", 1);
    }
  } else {
    lbCliente->SetCaption(msgretorno + (connected ? " - Banco nuvem conectado com sucesso!"
                                                  : " - Banco nuvem não existe!"));
  }
}

void TfrmInicial::RetornoConfig() {
  configInFlight_ = false;
  FluxoConexaoAPI = true;
  // While the program ends nobody is asked anything.
  if (closing_) return;
  if (!ErroBancoNuvem.Get().contains("#42000Unknown database") && !SincroBanco) return;
  FluxoRequisicoes = false;
  timerCriaRequisicoes->SetEnabled(false);
  // While a question is open, further polls end behind it; asking again would
  // stack one box per poll (every 5 s while the service is unreachable).
  if (questionOpen_) return;
  questionOpen_ = true;
  const bool yes =
      AskQuestion(SincroBanco ? "Deseja continuar com o sincronismo do banco?"
                              : "Banco de dados nuvem não criado, deseja criar agora?");
  questionOpen_ = false;
  if (yes && !closing_) btSincronizarClick();
}

}  // namespace syncora::app
