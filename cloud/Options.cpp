#include "cloud/Options.h"

#include <cstdlib>

namespace syncora::cloud {
namespace {

int Port(const std::string& opt, const std::string& v) {
  char* end = nullptr;
  long p = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || p < 0 || p > 65535) throw UsageError(opt + ": not a port: " + v);
  return static_cast<int>(p);
}

uint64_t Size(const std::string& opt, const std::string& v) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || end == v.c_str()) throw UsageError(opt + ": not a size: " + v);
  std::string unit(end);
  if (unit == "K" || unit == "k")
    n <<= 10;
  else if (unit == "M" || unit == "m")
    n <<= 20;
  else if (unit == "G" || unit == "g")
    n <<= 30;
  else if (!unit.empty())
    throw UsageError(opt + ": not a size: " + v);
  if (n == 0) throw UsageError(opt + ": must be above zero");
  return n;
}

int Count(const std::string& opt, const std::string& v, long max) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 1 || n > max)
    throw UsageError(opt + ": expected 1 to " + std::to_string(max) + ": " + v);
  return static_cast<int>(n);
}

}  // namespace

std::string Usage() {
  return "usage: syncora-cloud [options]\n"
         "  --data DIR            data folder (uploads, restores, releases, tls); default "
         "syncora-cloud-data\n"
         "  --host ADDR           address to listen on; default 127.0.0.1\n"
         "  --api-port N          HTTPS port of the replication service and upload; default 8443 "
         "(0: any)\n"
         "  --update-port N       HTTPS port of the update service; default 8444 (0: any)\n"
         "  --download-port N     HTTP port of the update download folder; default 8080 (0: any)\n"
         "  --db-socket PATH      cloud MariaDB socket\n"
         "  --db-host HOST        cloud MariaDB host; default localhost\n"
         "  --db-port N           cloud MariaDB port; default 3306\n"
         "  --db-user USER        administrative account (CREATE USER, GRANT); default "
         "syncora_admin\n"
         "  --db-password PW      its password; default nuvem-43970\n"
         "  --state-db NAME       the service's own database; default syncora_nuvem\n"
         "  --clients FILE        clients file ([TOKEN] sections with banco=..., tempocriareq=..., "
         "pacote=...)\n"
         "  --client SPEC         TOKEN=banco[,key=value...]; repeatable\n"
         "  --cert FILE --key FILE [--ca FILE]   use this certificate instead of making one\n"
         "  --max-body SIZE       largest requisition body; default 32M\n"
         "  --max-upload SIZE     largest backup upload; default 16G\n"
         "  --upload-window MIN   minutes an upload may follow its requisicoes/delete; "
         "default 30\n"
         "  --workers N           connections served at once per port; default 32\n"
         "  --read-timeout SEC    longest wait for a byte of a request; default 30\n"
         "  --log FILE            append the log to FILE as well\n"
         "  --front ADDR          plain HTTP behind a front server at ADDR (see "
         "scripts/cloud-front.sh),\n"
         "                        whose X-Forwarded-For names the client\n";
}

ServiceOptions ParseCommandLine(const std::vector<std::string>& args) {
  ServiceOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") throw UsageError(Usage());
    std::string name = a, value;
    bool inlineValue = false;
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i];
    };
    if (name == "--data")
      o.dataDir = next();
    else if (name == "--host")
      o.host = next();
    else if (name == "--api-port")
      o.apiPort = Port(name, next());
    else if (name == "--update-port")
      o.updatePort = Port(name, next());
    else if (name == "--download-port")
      o.downloadPort = Port(name, next());
    else if (name == "--db-socket")
      o.db.socket = next();
    else if (name == "--db-host")
      o.db.host = next();
    else if (name == "--db-port")
      o.db.port = static_cast<unsigned>(Port(name, next()));
    else if (name == "--db-user")
      o.db.user = next();
    else if (name == "--db-password")
      o.db.password = next();
    else if (name == "--state-db")
      o.stateDb = next();
    else if (name == "--clients")
      o.clientFiles.push_back(next());
    else if (name == "--client")
      o.clientSpecs.push_back(next());
    else if (name == "--cert")
      o.certFile = next();
    else if (name == "--key")
      o.keyFile = next();
    else if (name == "--ca")
      o.caFile = next();
    else if (name == "--max-body")
      o.maxRequisitionBody = static_cast<size_t>(Size(name, next()));
    else if (name == "--max-upload")
      o.maxUpload = Size(name, next());
    else if (name == "--upload-window")
      o.uploadWindowMinutes = Count(name, next(), 24 * 60);
    else if (name == "--workers")
      o.workers = Count(name, next(), 1024);
    else if (name == "--read-timeout")
      o.readTimeoutSeconds = Count(name, next(), 3600);
    else if (name == "--log")
      o.logFile = next();
    else if (name == "--front")
      o.frontAddress = next();
    else
      throw UsageError("unknown option " + a + "\n" + Usage());
  }
  if (o.certFile.empty() != o.keyFile.empty()) throw UsageError("--cert and --key go together");
  return o;
}

}  // namespace syncora::cloud
