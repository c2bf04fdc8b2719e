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
  bool Authorized(const httplib::Request& req) const;
  // Checks a request before its body is read: credentials, the route's
  // parameters and the size of the body it announces. True when it was
  // refused (the answer is in res).
  enum class Port { Api, Update, Download };
  bool Refused(const httplib::Request& req, httplib::Response& res, Port port);
  void ConfigPegarDados(const httplib::Request& req, httplib::Response& res);
  void RequisicoesDelete(const httplib::Request& req, httplib::Response& res);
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
  int apiPort_ = 0, updatePort_ = 0, downloadPort_ = 0;
  bool started_ = false;
};

}  // namespace syncora::cloud
