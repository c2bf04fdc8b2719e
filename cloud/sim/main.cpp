// comandex-sim: restaurant work on the local database "comanda", captured in
// sqllog the way the host system captures it.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cloud/sim/Simulator.h"

using namespace syncora;

namespace {

// OnSignal sets this flag and Run polls it through the lambda in main. A signal therefore ends the
// loop between steps, and the totals are still printed.
std::atomic<bool> g_stop{false};
void OnSignal(int) {
  g_stop = true;
}

const char* kUsage =
    "usage: comandex-sim [options]\n"
    "  --rate R        pieces of work per second (default 2; 0: as fast as possible)\n"
    "  --count N       pieces of work, then stop (default 0: until Ctrl-C)\n"
    "  --seed S        random seed (default 1)\n"
    "  --database DB   default comanda\n"
    "  --charset CS    connection character set (default latin1)\n"
    "  --db-socket P --db-host H --db-port N --db-user U --db-password PW\n"
    "                  (defaults from SYNCORA_DB_SOCKET/HOST/PORT, then localhost, norvik/83069)\n"
    "  --quiet         do not print the statements\n"
    "  --ignore-sync   keep working while config.SINCRONIZARWEB is 'S' (Comandex\n"
    "                  is normally closed during a full synchronisation)\n";

}  // namespace

int main(int argc, char** argv) {
  sim::SimOptions o;
  // The environment is read first, so the matching options given later override it. A non-numeric
  // SYNCORA_DB_PORT becomes 0 through atoi.
  if (const char* v = std::getenv("SYNCORA_DB_SOCKET")) o.db.socket = v;
  if (const char* v = std::getenv("SYNCORA_DB_HOST")) o.db.host = v;
  if (const char* v = std::getenv("SYNCORA_DB_PORT"))
    o.db.port = static_cast<unsigned>(std::atoi(v));
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Takes the option's value by advancing i, so the loop does not read it again as an option.
      // A last option given without its value throws.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--rate")
        o.rate = std::stod(next());
      else if (a == "--count")
        o.count = std::stoull(next());
      else if (a == "--seed")
        o.seed = static_cast<uint32_t>(std::stoul(next()));
      else if (a == "--database")
        o.database = next();
      else if (a == "--charset")
        o.charset = next();
      else if (a == "--db-socket")
        o.db.socket = next();
      else if (a == "--db-host")
        o.db.host = next();
      else if (a == "--db-port")
        o.db.port = static_cast<unsigned>(std::stoul(next()));
      else if (a == "--db-user")
        o.db.user = next();
      else if (a == "--db-password")
        o.db.password = next();
      else if (a == "--quiet")
        o.quiet = true;
      else if (a == "--ignore-sync")
        o.ignoreSync = true;
      else if (a == "--help" || a == "-h") {
        // --help answers at once, before any later option is checked.
        std::cout << kUsage;
        return 0;
      } else
        throw std::runtime_error("unknown option " + a);
    }
    if (o.rate < 0) throw std::runtime_error("--rate must not be negative");
  } catch (const std::exception& e) {
    std::cerr << "comandex-sim: " << e.what() << "\n" << kUsage;
    return 2;
  }
  // The handlers are installed after parsing and before the Simulator is built, so Ctrl-C from
  // here on only sets the flag.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  try {
    sim::Simulator s(o);
    auto stats = s.Run([] { return g_stop.load(); });
    std::cerr << "comandex-sim: " << stats.operations << " operações, " << stats.statements
              << " instruções registradas em sqllog\n";
  } catch (const cloud::DbError& e) {
    // A DbError from building the Simulator or from Run ends here with exit code 1, and no totals
    // are printed.
    std::cerr << "comandex-sim: " << e.Text() << "\n";
    return 1;
  }
  return 0;
}
