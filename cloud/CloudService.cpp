#include "cloud/CloudService.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cloud/Answers.h"
#include "cloud/CopyChecks.h"
#include "cloud/Releases.h"

namespace syncora::cloud {
namespace fs = std::filesystem;
namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// cpp-httplib decides from the first Content-Type line whether a body is
// multipart, and then parses it as such before any handler sees it. The
// agent labels its JSON requisition "multipart/form-data; boundary=..." and
// sends two Content-Type lines with its upload. Before routing, the request
// (a non-const object inside the library, handed over as const) gets the one
// Content-Type that describes its body: only an upload's route reads a
// multipart body.
void NormaliseContentType(const httplib::Request& req, bool upload) {
  auto& r = const_cast<httplib::Request&>(req);
  auto range = r.headers.equal_range("Content-Type");
  if (range.first == range.second) return;
  std::string multipart;
  for (auto it = range.first; it != range.second; ++it)
    if (StartsWith(it->second, "multipart/form-data") && multipart.empty()) multipart = it->second;
  r.headers.erase("Content-Type");
  if (upload && !multipart.empty())
    r.headers.emplace("Content-Type", multipart);
  else
    r.headers.emplace("Content-Type", "application/octet-stream");
}

bool IsIpAddress(const std::string& text) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Behind the front server, the client is the one its X-Forwarded-For names
// (the front sets that header itself, whatever the client sent); from any
// other peer the header is ignored. Before routing, the request gets that
// address, so that every check of an address sees the client.
void TakeForwardedAddress(const httplib::Request& req, const std::string& front) {
  if (front.empty() || req.remote_addr != front) return;
  std::string forwarded = req.get_header_value("X-Forwarded-For");
  if (size_t comma = forwarded.rfind(','); comma != std::string::npos)
    forwarded = forwarded.substr(comma + 1);
  const size_t first = forwarded.find_first_not_of(' ');
  if (first == std::string::npos) return;
  forwarded = forwarded.substr(first, forwarded.find_last_not_of(' ') - first + 1);
  if (IsIpAddress(forwarded)) const_cast<httplib::Request&>(req).remote_addr = forwarded;
}

bool ParseCode(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

struct CloudService::Route {
  Port port;
  std::string method;
  // The path: a regular expression, as cpp-httplib routes by.
  std::string pattern;
  Admission admission;
  uint64_t bodyLimit;  // the largest body its requests may carry; 0: none
  httplib::Server::Handler handler;
  // Instead of handler: one that reads the body as it streams.
  httplib::Server::HandlerWithContentReader reader;
  std::regex path;  // the pattern, compiled for the checks before routing
};

CloudService::CloudService(ServiceOptions options, Registry registry, Log& log)
    : options_(std::move(options)), registry_(std::move(registry)), log_(log) {}

CloudService::~CloudService() {
  Stop();
}

bool CloudService::Authorized(const httplib::Request& req) const {
  const std::string header = req.get_header_value("Authorization");
  if (!StartsWith(header, "Basic ")) return false;
  QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(header.substr(6)));
  return decoded.toStdString() == options_.user + ":" + options_.password;
}

CloudService::Admission CloudService::AdmissionOf(Port port, const httplib::Request& req,
                                                  uint64_t& bodyLimit) const {
  for (const Route& route : routes_) {
    if (route.port == port && route.method == req.method &&
        std::regex_match(req.path, route.path)) {
      bodyLimit = route.bodyLimit;
      return route.admission;
    }
  }
  // No route serves it: it is answered 404 once it has passed the checks
  // of its port, so that an unknown path tells nobody more than a known one.
  bodyLimit = 0;
  return port == Port::Download ? Admission::Public : Admission::Credentials;
}

bool CloudService::Refused(const httplib::Request& req, httplib::Response& res, Port port) {
  TakeForwardedAddress(req, options_.frontAddress);
  uint64_t limit = 0;
  const Admission admission = AdmissionOf(port, req, limit);
  const bool upload = admission == Admission::Upload;
  const bool requisition = admission == Admission::Requisition;
  NormaliseContentType(req, upload);
  const uint64_t length = req.get_header_value<uint64_t>("Content-Length");
  const bool body = length > 0 || req.has_header("Transfer-Encoding");
  // A refused request's body is never read: the connection ends with the
  // answer (one request per connection, see Routes).
  auto refuse = [&](const std::string& why) {
    log_.Line(std::string(port == Port::Api      ? "api"
                          : port == Port::Update ? "update"
                                                 : "download") +
              " " + req.method + " " + Printable(req.path) + " recusada: " + why);
    res.set_header("Connection", "close");
    return true;
  };
  // An address refused too often is not looked at any further for a while.
  if (admission != Admission::Public && refusals_->Over(req.remote_addr)) {
    res.set_header("Retry-After", "1");
    SendError(res, 429, "Muitas tentativas recusadas deste endereço; tente novamente em instantes");
    return refuse("tentativas recusadas demais de " + Printable(req.remote_addr));
  }
  if (!upload && !requisition && body) {
    SendError(res, 413, "Esta rota não aceita corpo");
    return refuse("corpo numa rota que não o aceita");
  }
  // The agent sends both bodies as they are: a compressed one would be
  // counted only after the library had inflated it. The upload also comes
  // with its length (the multipart reader holds what precedes a part's data,
  // and counts only that data); a chunked requisition is counted as it
  // streams (below).
  auto encoded = [&](int& status, std::string& problem) {
    if (req.has_header("Content-Encoding"))
      status = 415, problem = "Codificação de conteúdo não aceita";
    else if (upload && (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")))
      status = 411, problem = "Content-Length necessário";
    return status != 0;
  };
  if (upload) {
    int status = 0;
    std::string problem;
    if (!encoded(status, problem)) return false;
    SendError(res, status, problem);
    return refuse(problem);
  }
  // The upload has no credentials by design: its part headers are checked
  // as they arrive. The download folder is public.
  if (admission == Admission::Public) return false;
  if (!Authorized(req)) {
    refusals_->Refused(req.remote_addr);
    res.set_header("WWW-Authenticate", "Basic realm=\"Syncora\"");
    SendError(res, 401, "Autenticação necessária");
    return refuse("sem credenciais válidas");
  }
  if (!requisition) return false;
  const ClientInfo* client = registry_.Find(req.get_param_value("token"));
  int64_t codreq = 0;
  int status = 0;
  std::string problem;
  if (!client)
    status = 403, problem = "Token não encontrado", refusals_->Refused(req.remote_addr);
  else if (!req.get_param_value("bancocliente").empty() &&
           req.get_param_value("bancocliente") != client->banco)
    status = 403, problem = "bancocliente não pertence ao token";
  else if (!ParseCode(req.get_param_value("codreq"), codreq))
    status = 400, problem = "codreq ausente ou inválido";
  if (!status && !encoded(status, problem) && length > limit)
    status = 413, problem = "Requisição maior que o limite";
  if (!status) return false;
  SendError(res, status, problem);
  return refuse(problem);
}

void CloudService::Start() {
  if (started_) return;
  if (!IsSafeDatabaseName(options_.stateDb))
    throw std::runtime_error("unsafe --state-db name: " + options_.stateDb);
  for (const auto& c : registry_.All())
    if (c.banco == options_.stateDb)
      throw std::runtime_error("client " + c.token + " uses the service's own database " + c.banco);

  fs::path data = fs::absolute(options_.dataDir);
  options_.dataDir = data.string();
  for (const char* sub : {"uploads", "restores", "releases"}) fs::create_directories(data / sub);

  if (!options_.certFile.empty()) {
    tls_ = {options_.caFile.empty() ? options_.certFile : options_.caFile, options_.certFile,
            options_.keyFile};
  } else {
    tls_ = EnsureTlsFiles((data / "tls").string());
  }

  // Databases no client statement may name: the server's own, the service's
  // state, and every client's copy and staging database (a client's own copy
  // is allowed where it applies).
  std::vector<std::string> forbidden = {"mysql", "information_schema", "performance_schema", "sys",
                                        options_.stateDb};
  for (const auto& c : registry_.All()) {
    if (ClientUserName(c.banco) == options_.db.user)
      throw std::runtime_error("client " + c.token + ": its account would be --db-user");
    forbidden.push_back(c.banco);
    forbidden.push_back(StagingName(c.banco));
  }
  for (const auto& c : registry_.All())
    if (std::stoll(c.pacote) > options_.maxStatements)
      throw std::runtime_error("client " + c.token.substr(0, 4) + "...: pacote " + c.pacote +
                               " is above --max-statements " +
                               std::to_string(options_.maxStatements) +
                               "; its requisitions would all be refused");
  // Uploaded archives are the service's alone.
  fs::permissions(data / "uploads", fs::perms::owner_all, fs::perm_options::replace);
  refusals_ = std::make_unique<RateLimiter>(options_.refusalsPerSecond);
  accounts_ = std::make_unique<ClientAccounts>(
      options_.db, AccountLimits{options_.clientConnections, options_.statementSeconds},
      options_.stateDb);
  state_ = std::make_unique<StateDb>(options_.db, options_.stateDb, locks_, *accounts_, forbidden,
                                     options_.uploadWindowMinutes * 60);
  restores_ =
      std::make_unique<RestoreManager>(*accounts_, forbidden, options_.dataDir, locks_, log_);
  try {
    state_->Ensure();
    // Accounts of clients taken out of the registry go; every registered
    // client's account gets a fresh password now, and exactly its rights.
    accounts_->DropUnregistered(registry_.All());
    for (const auto& c : registry_.All()) accounts_->For(c);
  } catch (const DbError& e) {
    // Requests that need the database answer 503 until it is reachable.
    log_.Line("banco nuvem indisponível na partida: " + e.Text());
  }

  if (BehindFront()) {
    // The front server holds the TLS identity made above.
    if (!IsIpAddress(options_.frontAddress))
      throw std::runtime_error("--front: not an IP address: " + options_.frontAddress);
    api_ = std::make_unique<httplib::Server>();
    update_ = std::make_unique<httplib::Server>();
  } else {
    api_ = std::make_unique<httplib::SSLServer>(tls_.certFile.c_str(), tls_.keyFile.c_str());
    update_ = std::make_unique<httplib::SSLServer>(tls_.certFile.c_str(), tls_.keyFile.c_str());
  }
  download_ = std::make_unique<httplib::Server>();
  if (!api_->is_valid() || !update_->is_valid())
    throw std::runtime_error("cannot load the TLS certificate " + tls_.certFile);
  Routes();

  auto bind = [&](httplib::Server& s, int port, const char* what) {
    int bound = port == 0 ? s.bind_to_any_port(options_.host)
                          : (s.bind_to_port(options_.host, port) ? port : -1);
    if (bound <= 0)
      throw std::runtime_error(std::string("cannot listen on ") + options_.host + ":" +
                               std::to_string(port) + " (" + what + ")");
    return bound;
  };
  apiPort_ = bind(*api_, options_.apiPort, "replication service");
  updatePort_ = bind(*update_, options_.updatePort, "update service");
  downloadPort_ = bind(*download_, options_.downloadPort, "download folder");
  // stop() only reaches a server that is already running; one asked to stop
  // before its thread got that far would listen for ever and Stop() would
  // never return. Starting ends when all three accept (or one gave up).
  for (httplib::Server* s : {api_.get(), update_.get(), download_.get()}) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([s, done] {
      s->listen_after_bind();
      *done = true;
    });
    while (!s->is_running() && !*done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  started_ = true;
}

void CloudService::Stop() {
  if (!started_) return;
  started_ = false;
  api_->stop();
  update_->stop();
  download_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  restores_->StopAll();
}

void CloudService::Routes() {
  using Request = httplib::Request;
  using Response = httplib::Response;
  using Reader = httplib::ContentReader;
  auto plain = [this](void (CloudService::*handler)(const Request&, Response&)) {
    return [this, handler](const Request& q, Response& r) { (this->*handler)(q, r); };
  };
  auto reading = [this](void (CloudService::*handler)(const Request&, Response&, const Reader&)) {
    return [this, handler](const Request& q, Response& r, const Reader& b) {
      (this->*handler)(q, r, b);
    };
  };
  // Every route of the three ports. The checks before a handler (Refused)
  // read the same rows: what a route admits and the body it takes.
  routes_ = {
      {Port::Api,
       "GET",
       "/v1/config/pegardados",
       Admission::Credentials,
       0,
       plain(&CloudService::ConfigPegarDados),
       {}},
      {Port::Api,
       "DELETE",
       "/v1/requisicoes/delete",
       Admission::Credentials,
       0,
       plain(&CloudService::RequisicoesDelete),
       {}},
      {Port::Api,
       "GET",
       "/v1/sincronismo/restaurar/status",
       Admission::Credentials,
       0,
       plain(&CloudService::RestoreStatus),
       {}},
      {Port::Api,
       "GET",
       "/v1/conferencia",
       Admission::Credentials,
       0,
       plain(&CloudService::Conferencia),
       {}},
      {Port::Api,
       "POST",
       "/v1/requisicoes/sql",
       Admission::Requisition,
       options_.maxRequisitionBody,
       {},
       reading(&CloudService::RequisicoesSql)},
      {Port::Api,
       "POST",
       "/sync/v1/upload",
       Admission::Upload,
       options_.maxUpload,
       {},
       reading(&CloudService::Upload)},
      {Port::Update,
       "GET",
       "/v1/atualizacoes/checar",
       Admission::Credentials,
       0,
       plain(&CloudService::AtualizacoesChecar),
       {}},
      {Port::Download,
       "GET",
       R"(/Arquivos/Update/syncora/([^/]+)/(Syncora\.zip(?:\.sig)?))",
       Admission::Public,
       0,
       plain(&CloudService::Download),
       {}},
  };
  for (Route& route : routes_) route.path = std::regex(route.pattern);

  auto logger = [this](const char* which) {
    return [this, which](const httplib::Request& req, const httplib::Response& res) {
      log_.Line(std::string(which) + " " + req.method + " " + Printable(req.path) + " -> " +
                std::to_string(res.status));
    };
  };
  auto exceptions = [this](const httplib::Request& req, httplib::Response& res,
                           std::exception_ptr ep) {
    std::string what = "erro interno";
    try {
      std::rethrow_exception(ep);
    } catch (const DbError& e) {
      // The cloud server is down or refused us: the agent tries again later.
      // The detail stays in the log: it may describe the service's own state.
      log_.Line("banco nuvem indisponível em " + req.path + ": " + e.Text());
      SendError(res, 503, "Banco nuvem indisponível; tente novamente depois");
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log_.Line("erro em " + Printable(req.path) + ": " + Printable(what, 500));
    SendError(res, 500, what);
  };
  for (httplib::Server* s : {api_.get(), update_.get(), download_.get()}) {
    s->set_exception_handler(exceptions);
    // A connection that sends nothing for this long is closed, and enough
    // workers serve each port that a few idle or slow ones cannot hold it.
    s->set_read_timeout(options_.readTimeoutSeconds);
    // One request per connection: the agent opens a new one for each anyway,
    // and a refused request's unread body must never be taken for the next
    // request (the library keeps a connection open whatever the answer says).
    s->set_keep_alive_max_count(1);
    s->set_write_timeout(60);
    const size_t workers = static_cast<size_t>(options_.workers);
    s->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Only the port's largest body may be large; other bodies are refused by
    // their size before they are read (see Refused).
    uint64_t largest = 0;
    for (const Route& route : routes_)
      if (ServerOf(route.port) == s) largest = std::max(largest, route.bodyLimit);
    s->set_payload_max_length(largest == 0 ? 4096 : largest + (1 << 20));
  }
  api_->set_logger(logger("api"));
  update_->set_logger(logger("update"));
  download_->set_logger(logger("download"));

  for (httplib::Server* s : {api_.get(), update_.get(), download_.get()}) {
    const Port port = s == api_.get()      ? Port::Api
                      : s == update_.get() ? Port::Update
                                           : Port::Download;
    s->set_pre_routing_handler([this, port](const httplib::Request& req, httplib::Response& res) {
      return Refused(req, res, port) ? httplib::Server::HandlerResponse::Handled
                                     : httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that waits for "100 Continue" before it sends its body gets
    // the refusal instead, and sends nothing.
    s->set_expect_100_continue_handler(
        [this, port](const httplib::Request& req, httplib::Response& res) {
          return Refused(req, res, port) ? res.status : 100;
        });
  }

  for (const Route& route : routes_) {
    httplib::Server& server = *ServerOf(route.port);
    const std::string pattern = route.pattern;
    if (route.reader)
      server.Post(pattern, route.reader);
    else if (route.method == "DELETE")
      server.Delete(pattern, route.handler);
    else
      server.Get(pattern, route.handler);
  }
}

httplib::Server* CloudService::ServerOf(Port port) const {
  return port == Port::Api ? api_.get() : port == Port::Update ? update_.get() : download_.get();
}

void CloudService::ConfigPegarDados(const httplib::Request& req, httplib::Response& res) {
  const std::string token = req.get_param_value("token");
  const ClientInfo* client = registry_.Find(token);
  if (!client) {
    refusals_->Refused(req.remote_addr);
    // A 200 answer with a message: the agent stops polling and shows it,
    // instead of asking again every five seconds for ever.
    log_.Line("config/pegardados: token desconhecido " + Printable(token, 40));
    SendJson(res, 200,
             {{"tempocriareq", ""},
              {"tempoenviaeq", ""},
              {"tempoconsultareq", ""},
              {"pacote", ""},
              {"msgretorno", "Token não encontrado"},
              {"banco", ""},
              {"conectbanco", "false"},
              {"errobanco", ""}});
    return;
  }
  std::string conectbanco = "true", errobanco;
  DbConnection conn(options_.db, "utf8mb4");  // unreachable server: 503 through the handler
  try {
    conn.Use(client->banco);
  } catch (const DbError& e) {
    if (e.Code() != kErUnknownDatabase) throw;
    conectbanco = "false";
    errobanco = e.Text();
  }
  SendJson(res, 200,
           {{"tempocriareq", Q(client->tempocriareq)},
            {"tempoenviaeq", Q(client->tempoenviaeq)},
            {"tempoconsultareq", Q(client->tempoconsultareq)},
            {"pacote", Q(client->pacote)},
            {"msgretorno", "OK"},
            {"banco", Q(client->banco)},
            {"conectbanco", Q(conectbanco)},
            {"errobanco", Q(errobanco)}});
}

void CloudService::RequisicoesDelete(const httplib::Request& req, httplib::Response& res) {
  const ClientInfo* client = registry_.Find(req.get_param_value("token"));
  if (!client) {
    refusals_->Refused(req.remote_addr);
    return SendError(res, 403, "Token não encontrado");
  }
  state_->StartSynchronisation(*client, req.remote_addr);
  log_.Line("requisicoes/delete: histórico de " + client->banco +
            " apagado; upload liberado para " + Printable(req.remote_addr) + " por " +
            std::to_string(options_.uploadWindowMinutes) + " min");
  SendJson(res, 200, {{"status", "ok"}, {"mensagem", "Requisições apagadas"}});
}

void CloudService::RequisicoesSql(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  // Credentials, token, database, code and announced size were checked
  // before the body (Refused); a body without a length is bounded here.
  const ClientInfo* client = registry_.Find(req.get_param_value("token"));
  int64_t codreq = 0;
  if (!client || !ParseCode(req.get_param_value("codreq"), codreq))
    return SendError(res, 400, "Requisição inválida");
  std::string body;
  uint64_t received = 0;
  // Past the limit the rest is read and dropped, up to a mebibyte more:
  // closing a connection with unread bytes resets it, and a client still
  // sending would lose the refusal with it.
  constexpr uint64_t kDrainBytes = 1 << 20;
  const uint64_t limit = options_.maxRequisitionBody;
  bool ok = reader([&](const char* data, size_t n) {
    received += n;
    if (received <= limit) {
      body.append(data, n);
      return true;
    }
    std::string().swap(body);
    return received <= limit + kDrainBytes;
  });
  const bool over = received > limit;
  if (!ok || over) {
    res.set_header("Connection", "close");
    log_.Line(std::string("requisicoes/sql recusada: corpo ") +
              (over ? "maior que o limite" : "incompleto"));
    return SendError(res, over ? 413 : 400,
                     over ? "Requisição maior que o limite" : "Corpo incompleto");
  }

  std::vector<std::string> statements;
  try {
    statements = ParseRequisitionBody(body);
  } catch (const BadRequest& e) {
    log_.Line("requisicoes/sql " + std::to_string(codreq) + " recusada: " + e.what());
    SendError(res, 400, e.what());
    return;
  }
  body.clear();
  body.shrink_to_fit();
  if (statements.size() > static_cast<size_t>(options_.maxStatements)) {
    const std::string why = "Requisição com " + std::to_string(statements.size()) +
                            " instruções; o limite é " + std::to_string(options_.maxStatements);
    log_.Line("requisicoes/sql " + std::to_string(codreq) + " recusada: " + why);
    return SendError(res, 413, why);
  }

  ApplyOutcome out = state_->Apply(*client, codreq, statements);
  const QString code = QString::number(codreq);
  switch (out.kind) {
    case ApplyOutcome::Kind::Applied:
      log_.Line("requisição " + std::to_string(codreq) + " de " + client->banco + " aplicada (" +
                std::to_string(statements.size()) + " instruções)");
      SendJson(res, 200,
               {{"status", "ok"},
                {"codreq", code},
                {"instrucoes", static_cast<int>(statements.size())}});
      break;
    case ApplyOutcome::Kind::AlreadyApplied:
      log_.Line("requisição " + std::to_string(codreq) + " de " + client->banco +
                " já aplicada: ignorada");
      SendJson(res, 200,
               {{"status", "ok"}, {"codreq", code}, {"mensagem", "Requisição já aplicada"}});
      break;
    case ApplyOutcome::Kind::Restoring:
      SendError(res, 503, "Restauração do banco em andamento; tente novamente depois");
      break;
    case ApplyOutcome::Kind::Busy:
      // Not applied: the agent keeps the requisition and sends it again.
      log_.Line("requisição " + std::to_string(codreq) + " de " + client->banco +
                " recusada: outra requisição do cliente em andamento");
      SendError(res, 409,
                "Outra requisição deste cliente está em andamento; tente novamente depois");
      break;
    case ApplyOutcome::Kind::Failed:
      log_.Line("requisição " + std::to_string(codreq) + " de " + client->banco +
                " falhou na instrução " + std::to_string(out.failedIndex) + ": " +
                Printable(out.error, 500));
      SendJson(res, 500,
               {{"status", "erro"},
                {"codreq", code},
                {"instrucao", static_cast<int>(out.failedIndex)},
                {"erro", Q(out.error)}});
      break;
  }
}

void CloudService::RestoreStatus(const httplib::Request& req, httplib::Response& res) {
  const ClientInfo* client = registry_.Find(req.get_param_value("token"));
  std::string banco = req.get_param_value("bancocliente");
  if (client && banco.empty()) banco = client->banco;
  std::optional<cloud::RestoreStatus> s;
  if (!client) refusals_->Refused(req.remote_addr);
  if (client && banco == client->banco) s = restores_->Status(banco);
  if (!s) return SendError(res, 500, "Nenhuma restauração conhecida para este cliente");
  if (s->state == cloud::RestoreStatus::State::Failed)
    return SendJson(res, 500,
                    {{"progresso", s->progresso}, {"acao", Q(s->acao)}, {"erro", Q(s->erro)}});
  SendJson(res, 200, {{"progresso", s->progresso}, {"acao", Q(s->acao)}});
}

void CloudService::Conferencia(const httplib::Request& req, httplib::Response& res) {
  const ClientInfo* client = registry_.Find(req.get_param_value("token"));
  if (!client) return SendError(res, 403, "Token não encontrado");
  // The client's own copy, on its own account.
  std::unique_ptr<DbConnection> conn = accounts_->Connect(*client);
  try {
    conn->Use(client->banco);
  } catch (const DbError& e) {
    if (e.Code() != kErUnknownDatabase) throw;
    return SendJson(res, 200, {{"conferencias", QJsonArray{}}});
  }
  SendJson(res, 200, {{"conferencias", ReadCheckResults(*conn)}});
}

void CloudService::AtualizacoesChecar(const httplib::Request& req, httplib::Response& res) {
  const std::string programa = req.get_param_value("programa");
  const std::string versao = req.get_param_value("versao");
  if (!IsCompactVersion(versao)) return SendError(res, 400, "versao deve ter a forma AAAAMMDD");
  log_.Line("atualizacoes/checar: " + Printable(programa, 20) + " " + versao + " cnpj " +
            Printable(req.get_param_value("cnpj"), 20) + " (" +
            Printable(req.get_param_value("fantasia"), 60) + ")");
  if (programa != "SYNCORA") return SendJson(res, 200, {});
  auto newest = NewestRelease((fs::path(options_.dataDir) / "releases").string());
  if (newest && newest->compact > versao) {
    SendJson(res, 200,
             {{"descricao", Q("Syncora " + newest->dotted)}, {"versao", Q(newest->compact)}});
    return;
  }
  SendJson(res, 200, {{"versao", Q(versao)}});
}

void CloudService::Download(const httplib::Request& req, httplib::Response& res) {
  const std::string version = req.matches[1];
  if (!IsDottedVersion(version)) return SendError(res, 404, "Versão inexistente");
  // The archive or its signature; the route admits no other name.
  const std::string name = req.matches[2];
  const fs::path file = fs::path(options_.dataDir) / "releases" / version / name;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return SendError(res, 404, "Versão inexistente");
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*in) return SendError(res, 404, "Versão inexistente");
  res.status = 200;
  const char* type = name == "Syncora.zip" ? "application/zip" : "text/plain";
  res.set_content_provider(static_cast<size_t>(size), type,
                           [in](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min<size_t>(length, 1 << 16));
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             std::streamsize got = in->gcount();
                             if (got <= 0) return false;
                             sink.write(buf.data(), static_cast<size_t>(got));
                             return true;
                           });
}

}  // namespace syncora::cloud
