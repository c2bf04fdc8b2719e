#pragma once
// The front server of the reference cloud (nginx, configured and started by
// scripts/cloud-front.sh run) in front of a syncora-cloud started with
// --front 127.0.0.1, on loopback ports the system had free. The process goes
// with the test program, even when that is killed.

#include <sys/types.h>

#include <string>
#include <vector>

namespace syncora::test {

class FrontServer {
 public:
  struct Upstream {
    int api = 0, update = 0, download = 0;  // the service's plain ports; 0: not served
    std::string certFile, keyFile;          // the service's TLS identity
  };
  // Writes the configuration into `dir` and starts nginx; throws
  // std::runtime_error with nginx's error log when it does not listen.
  // `extra`: more options of the script (e.g. {"--conn-per-address", "48"}).
  FrontServer(const std::string& dir, const Upstream& upstream,
              const std::vector<std::string>& extra = {});
  ~FrontServer();
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;

  int ApiPort() const { return api_; }
  int UpdatePort() const { return update_; }
  int DownloadPort() const { return download_; }
  std::string ApiUrl() const;       // https://127.0.0.1:PORT/v1/
  std::string SyncUrl() const;      // https://127.0.0.1:PORT/sync/
  std::string UpdateUrl() const;    // https://127.0.0.1:PORT/v1/
  std::string DownloadUrl() const;  // http://127.0.0.1:PORT/Arquivos/Update/syncora/
  std::string ErrorLog() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int api_ = 0, update_ = 0, download_ = 0;
};

}  // namespace syncora::test
