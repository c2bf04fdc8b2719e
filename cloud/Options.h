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
  // The service's administrative account on the cloud server: it keeps the
  // service's own state and makes one account per client (CREATE USER and
  // GRANT OPTION, no FILE, SUPER or PROCESS needed; see scripts/db.sh).
  DbParams db{"localhost", 3306, "", "syncora_admin", "nuvem-43970"};
  std::string stateDb = "syncora_nuvem";
  std::string certFile, keyFile, caFile;  // empty: made in <data>/tls
  std::string user = "norvik";
  std::string password = "kt417093";
  // The agent caps one requisition's statements at about 8 MiB; Base64 and
  // the JSON around them make the body about 1.4 times that.
  size_t maxRequisitionBody = size_t(32) << 20;
  uint64_t maxUpload = uint64_t(16) << 30;
  // An upload is accepted within this many minutes of the delete that
  // announced it, from the same address.
  int uploadWindowMinutes = 30;
  // Workers per port, and the longest wait for a byte of a request.
  int workers = 32;
  int readTimeoutSeconds = 30;
  // Per client: connections its account may hold, seconds one statement
  // may run, statements one requisition may carry (the agent's "pacote"
  // rows, 100 by default, stay far below it).
  int clientConnections = 5;
  int statementSeconds = 300;
  int maxStatements = 100000;
  // Refused look-ups (unknown tokens, refused uploads) an address may make
  // per second before it is answered 429.
  int refusalsPerSecond = 5;
  // Behind a front server that terminates TLS: every port speaks plain HTTP,
  // and on connections from this address (only) the last X-Forwarded-For
  // entry is the client's address. Empty: HTTPS on its own.
  std::string frontAddress;
  std::string logFile;
  std::vector<std::string> clientFiles;
};

// Where the administrative account's password comes from when
// --db-password-file is not given.
inline constexpr const char* kDbPasswordVariable = "SYNCORA_CLOUD_DB_PASSWORD";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError for an unknown option or a bad value. "--help" throws a
// UsageError whose text is the usage.
ServiceOptions ParseCommandLine(const std::vector<std::string>& args);
std::string Usage();
// Throws UsageError when the file may be read by anyone but its owner.
void CheckSecretFileMode(const std::string& path);
// The first line of a secret file (mode 0600).
std::string ReadSecretFile(const std::string& opt, const std::string& path);

}  // namespace syncora::cloud
