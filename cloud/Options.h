#pragma once
// Command line of syncora-cloud.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/Db.h"

namespace syncora::cloud {

struct ServiceOptions {
  std::string dataDir = "syncora-cloud-data";
  std::string host = "127.0.0.1";
  int apiPort = 8443;       // replication service (/v1/) and upload (/sync/), HTTPS
  int updatePort = 8444;    // update service (/v1/atualizacoes/checar), HTTPS
  int downloadPort = 8080;  // update download folder, plain HTTP
  DbParams db;
  std::string stateDb = "syncora_nuvem";
  std::string certFile, keyFile, caFile;  // empty: made in <data>/tls
  std::string user = "norvik";
  std::string password = "kt417093";
  size_t maxRequisitionBody = size_t(256) << 20;
  uint64_t maxUpload = uint64_t(16) << 30;
  std::string logFile;
  std::vector<std::string> clientFiles;
  std::vector<std::string> clientSpecs;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError for an unknown option or a bad value. "--help" throws a
// UsageError whose text is the usage.
ServiceOptions ParseCommandLine(const std::vector<std::string>& args);
std::string Usage();

}  // namespace syncora::cloud
