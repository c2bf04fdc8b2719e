/*
 * Turns the service's command-line arguments into ServiceOptions, starting from the defaults in
 * that struct and overwriting one field per recognised option. Numeric values go through Port,
 * Size or Count, which throw UsageError naming the option on anything malformed or out of range.
 * Files holding secrets are refused when group or others have any permission bit. Every problem,
 * --help included, surfaces as a UsageError whose text is meant for the user. The database
 * password is settled after the loop: a password file wins, otherwise the environment variable,
 * otherwise the default stays.
 */
#include "cloud/Options.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace syncora::cloud {
namespace {

// strtol plus the end check rejects trailing text: "8443" gives 8443, while "84x3" and "70000"
// throw. Zero passes, which the usage text reads as any free port.
int Port(const std::string& opt, const std::string& v) {
  char* end = nullptr;
  long p = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || p < 0 || p > 65535) throw UsageError(opt + ": not a port: " + v);
  return static_cast<int>(p);
}

// A decimal count with an optional one-letter K, M or G suffix in either case, each a power of
// 1024: "32M" is 32 << 20 = 33554432 and "16G" is 17179869184. "32MB" or "1.5G" leave unparsed
// text and throw, and "M" alone throws because no digit was read.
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
  // Checked after scaling, so "0K" is refused as well as "0".
  if (n == 0) throw UsageError(opt + ": must be above zero");
  return n;
}

// An integer from 1 to max with nothing after it. The caller picks max per option, so --workers
// 2000 throws while --workers 1024 passes.
int Count(const std::string& opt, const std::string& v, long max) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 1 || n > max)
    throw UsageError(opt + ": expected 1 to " + std::to_string(max) + ": " + v);
  return static_cast<int>(n);
}

}  // namespace

// Refuses the file when any read, write or execute bit is set for group or others: mode 0600 or
// 0400 passes, 0640 throws. A path that cannot be stat'ed throws too.
void CheckSecretFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw UsageError("cannot read " + path);
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    throw UsageError(path + " holds secrets and may be read by other users: chmod 600 " + path);
}

// Only the first line is used. A trailing carriage return is dropped, so a file saved with CRLF
// endings gives the same password. An empty file or an empty first line throws rather than
// yielding an empty password.
std::string ReadSecretFile(const std::string& opt, const std::string& path) {
  CheckSecretFileMode(path);
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw UsageError(opt + ": cannot read " + path);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw UsageError(opt + ": " + path + " holds no password");
  return line;
}

// Also the text of the UsageError thrown for --help, and appended to the one for an unknown
// option.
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
         "  --db-password-file FILE  its password, first line of a file of mode 0600; else\n"
         "                        $SYNCORA_CLOUD_DB_PASSWORD; default nuvem-43970\n"
         "  --state-db NAME       the service's own database; default syncora_nuvem\n"
         "  --clients FILE        clients file ([TOKEN] sections with banco=..., tempocriareq=..., "
         "pacote=...)\n"
         "                        of mode 0600; repeatable\n"
         "  --cert FILE --key FILE [--ca FILE]   use this certificate instead of making one\n"
         "  --max-body SIZE       largest requisition body; default 32M\n"
         "  --max-upload SIZE     largest backup upload; default 16G\n"
         "  --upload-window MIN   minutes an upload may follow its requisicoes/delete; "
         "default 30\n"
         "  --workers N           connections served at once per port; default 32\n"
         "  --read-timeout SEC    longest wait for a byte of a request; default 30\n"
         "  --client-connections N  connections per client account; default 5\n"
         "  --statement-time SEC  longest run of one client statement; default 300\n"
         "  --max-statements N    statements one requisition may carry; default 100000\n"
         "  --refusals-per-second N  refused look-ups per address and second before 429; "
         "default 5\n"
         "  --log FILE            append the log to FILE (mode 0600) as well\n"
         "  --front ADDR          plain HTTP behind a front server at ADDR (see "
         "scripts/cloud-front.sh),\n"
         "                        whose X-Forwarded-For names the client\n";
}

ServiceOptions ParseCommandLine(const std::vector<std::string>& args) {
  ServiceOptions o;
  // Set once a password file is read, so the environment variable cannot override it, whichever
  // order they appear in.
  bool passwordFromFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") throw UsageError(Usage());
    std::string name = a, value;
    bool inlineValue = false;
    // Only arguments starting with "--" may carry their value after "=", as in "--workers=8". The
    // split is at the first "=", so a value may itself hold "=". Everything else takes its value
    // from the next argument.
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    // Yields the inline value, or consumes the following argument by advancing i so the loop skips
    // it. Throws when the option is the last argument.
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i];
    };
    // Options given twice keep the last value, except --clients, which collects every file.
    // --db-password and --client are recognised only to be refused with advice, since a value on
    // the command line is visible to other users of the machine.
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
      throw UsageError(
          "--db-password would show the password to every user of this machine: put it in a "
          "file of mode 0600 and give --db-password-file FILE, or set " +
          std::string(kDbPasswordVariable) + "\n");
    else if (name == "--db-password-file")
      o.db.password = ReadSecretFile(name, next()), passwordFromFile = true;
    else if (name == "--state-db")
      o.stateDb = next();
    else if (name == "--clients") {
      o.clientFiles.push_back(next());
      // The mode is checked at parse time, so a clients file that others can read stops the
      // service before it starts. The file's contents are not read here.
      CheckSecretFileMode(o.clientFiles.back());
    } else if (name == "--client")
      throw UsageError(
          "--client would show the token to every user of this machine: list the client in a "
          "clients file of mode 0600 ([TOKEN] section, banco=...) and give --clients FILE\n");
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
    else if (name == "--client-connections")
      o.clientConnections = Count(name, next(), 1000);
    else if (name == "--statement-time")
      o.statementSeconds = Count(name, next(), 24 * 3600);
    else if (name == "--max-statements")
      o.maxStatements = Count(name, next(), 10000000);
    else if (name == "--refusals-per-second")
      o.refusalsPerSecond = Count(name, next(), 100000);
    else if (name == "--log")
      o.logFile = next();
    else if (name == "--front")
      o.frontAddress = next();
    else
      throw UsageError("unknown option " + a + "\n" + Usage());
  }
  // A certificate without its key, or the reverse, is refused. Both empty is allowed.
  if (o.certFile.empty() != o.keyFile.empty()) throw UsageError("--cert and --key go together");
  // The environment variable is consulted only when no password file was read, and only if it is
  // set.
  if (!passwordFromFile)
    if (const char* env = std::getenv(kDbPasswordVariable)) o.db.password = env;
  return o;
}

}  // namespace syncora::cloud
