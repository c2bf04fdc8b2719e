#pragma once
// comandex-sim: restaurant work on the local database, done the way the host
// system does it: each data-changing statement is executed and also recorded
// as a new sqllog row (SQLTEXT = the statement), in one transaction per piece
// of work where the tables allow it (the MyISAM catalogues do not).
//
// Statements carry literal values only (explicit keys, literal times and
// totals), so that replaying them elsewhere, in order, gives the same rows.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cloud/Db.h"

namespace syncora::sim {

struct SimOptions {
  cloud::DbParams db;
  std::string database = "comanda";
  std::string charset = "latin1";  // the local server's default, as Comandex connects
  double rate = 2.0;               // pieces of work per second; 0: as fast as possible
  uint64_t count = 0;              // pieces of work; 0: until stopped
  uint32_t seed = 1;
  bool quiet = false;
  // Comandex is closed while a full synchronisation runs (its dump and the
  // archiving of sqllog are not one atomic step): work pauses while
  // config.SINCRONIZARWEB is "S", unless this is set.
  bool ignoreSync = false;
};

struct SimStats {
  uint64_t operations = 0;
  uint64_t statements = 0;
  uint64_t pausedChecks = 0;  // checks that found a synchronisation under way
};

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();

  // One piece of work (open an order, add an item, take a payment, change a
  // price, reserve or free a table). Returns the statements it recorded.
  std::vector<std::string> Step();
  // Whether a full synchronisation is marked in config.
  bool SynchronisationPending();
  // Steps at the configured rate until count is reached or stop() is true.
  SimStats Run(const std::function<bool()>& stop);
  const SimStats& Stats() const { return stats_; }

 private:
  std::vector<std::string> OpenOrder();
  std::vector<std::string> AddItem();
  std::vector<std::string> TakePayment();
  std::vector<std::string> ChangePrice();
  std::vector<std::string> ToggleReservation();
  void Record(const std::vector<std::string>& statements);
  std::string Now();
  std::string Text(const std::string& utf8);  // quoted literal in the connection's set
  int Pick(int n);
  long long Scalar(const std::string& sql);

  SimOptions options_;
  std::unique_ptr<cloud::DbConnection> conn_;
  std::mt19937 rng_;
  SimStats stats_;
};

}  // namespace syncora::sim
