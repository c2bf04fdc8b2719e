#pragma once
// The reference cloud side of the agent: the replication service (/v1/ over
// HTTPS), the backup upload (/sync/v1/upload on the same port), the update
// service (/v1/atualizacoes/checar, HTTPS on its own port) and the update
// download folder (/Arquivos/Update/syncora/, plain HTTP).

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/Accounts.h"
#include "cloud/Log.h"
#include "cloud/Options.h"
#include "cloud/RateLimiter.h"
#include "cloud/Registry.h"
#include "cloud/Requisitions.h"
#include "cloud/Restore.h"
#include "cloud/Tls.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace syncora::cloud {

class CloudService {
 public:
  CloudService(ServiceOptions options, Registry registry, Log& log);
  ~CloudService();
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  // Makes the folders and the TLS identity, binds the three ports and starts
  // serving. Throws std::runtime_error when something cannot be set up.
  void Start();
  // Stops accepting, interrupts running restores, waits for every thread.
  void Stop();

  int ApiPort() const { return apiPort_; }
  // Plain HTTP behind a front server (--front) rather than HTTPS.
  bool BehindFront() const { return !options_.frontAddress.empty(); }
  int UpdatePort() const { return updatePort_; }
  int DownloadPort() const { return downloadPort_; }
  const TlsFiles& Tls() const { return tls_; }
  const ServiceOptions& Options() const { return options_; }
  RestoreManager& Restores() { return *restores_; }
  StateDb& State() { return *state_; }

 private:
  enum class Port { Api, Update, Download };
  // What the checks before a handler ask of a route's requests.
  enum class Admission {
    Credentials,  // the service's credentials; no body
    Requisition,  // credentials, a registered token, its database and a code;
                  // a body up to the route's limit, as it is (not encoded)
    Upload,       // no credentials (its part headers are checked as they
                  // arrive); a body with its length, as it is
    Public,       // nothing; no body (the download folder)
  };
  // One row of the route table (Routes): the requests it serves, what they
  // must pass before its handler, and the handler.
  struct Route;

  bool Authorized(const httplib::Request& req) const;
  // What a request's route admits, and the largest body it takes (0: none).
  // A request no route serves is checked as its port's others are.
  Admission AdmissionOf(Port port, const httplib::Request& req, uint64_t& bodyLimit) const;
  // Checks a request before its body is read: credentials, the route's
  // parameters and the size of the body it announces. True when it was
  // refused (the answer is in res).
  bool Refused(const httplib::Request& req, httplib::Response& res, Port port);
  httplib::Server* ServerOf(Port port) const;
  void ConfigPegarDados(const httplib::Request& req, httplib::Response& res);
  void RequisicoesDelete(const httplib::Request& req, httplib::Response& res);
  // POST /v1/requisicoes/sql: applies one requisition to the client's copy.
  void RequisicoesSql(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader);
  // POST /sync/v1/upload (UploadRoute.cpp): stores a backup archive and
  // starts its restore.
  void Upload(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  void RestoreStatus(const httplib::Request& req, httplib::Response& res);
  // GET /v1/conferencia: the check results kept in the client's copy.
  void Conferencia(const httplib::Request& req, httplib::Response& res);
  void AtualizacoesChecar(const httplib::Request& req, httplib::Response& res);
  void Download(const httplib::Request& req, httplib::Response& res);
  void Routes();

  ServiceOptions options_;
  Registry registry_;
  Log& log_;
  TlsFiles tls_;
  BancoLocks locks_;
  std::unique_ptr<ClientAccounts> accounts_;
  std::unique_ptr<StateDb> state_;
  std::unique_ptr<RestoreManager> restores_;
  std::unique_ptr<httplib::Server> api_;
  std::unique_ptr<httplib::Server> update_;
  std::unique_ptr<httplib::Server> download_;
  std::vector<std::thread> threads_;
  std::unique_ptr<RateLimiter> refusals_;
  std::vector<Route> routes_;
  int apiPort_ = 0, updatePort_ = 0, downloadPort_ = 0;
  bool started_ = false;
};

}  // namespace syncora::cloud
