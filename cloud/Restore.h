#pragma once
// Restore of an uploaded backup into a client's cloud database, in the
// background, on the client's own account: replay the script inside the
// archive into a staging database, convert its MyISAM tables to InnoDB, and
// only then replace the client's copy with it. A restore that fails leaves
// the earlier copy as it was. The archive is removed once it was replayed. The agent follows it
// through the status endpoint ("progresso" 0..100, "acao" the stage).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/Accounts.h"
#include "cloud/Db.h"
#include "cloud/Log.h"
#include "cloud/Registry.h"
#include "cloud/Requisitions.h"

namespace syncora::cloud {

inline constexpr const char* kStageRestore = "RESTORE";
inline constexpr const char* kStageInnoDb = "MYISAM_TO_INNODB";

struct RestoreStatus {
  enum class State { Running, Done, Failed };
  State state = State::Running;
  int progresso = 0;
  std::string acao = kStageRestore;
  std::string erro;
};

struct ArchiveInfo {
  std::string entry;
  uint64_t size = 0;
};

// A backup archive must hold exactly one entry: a script with a plain file
// name ending in ".sql" (no folder, no "..", no absolute path). Throws
// BadRequest otherwise.
ArchiveInfo InspectArchive(const std::string& path);

class RestoreManager {
 public:
  // forbidden: databases the script may not name (see SchemaGuard.h); the
  // client's own copy is added to them while the script replays.
  RestoreManager(ClientAccounts& accounts, std::vector<std::string> forbidden, std::string dataDir,
                 BancoLocks& locks, Log& log);
  ~RestoreManager();

  // Starts the restore of the archive into the client's database; false when
  // one is already running for that database.
  bool Start(const ClientInfo& client, const std::string& zipPath);
  bool Running(const std::string& banco);
  // nullopt: no restore is known for the database.
  std::optional<RestoreStatus> Status(const std::string& banco);
  // Runs on the job's thread whenever a stage begins ("RESTORE",
  // "MYISAM_TO_INNODB") and at the end ("DONE" or "FAILED").
  void SetStageHook(std::function<void(const std::string& banco, const std::string& stage)> hook);
  // Interrupts running restores and waits for them.
  void StopAll();

 private:
  struct Job {
    std::string banco;
    std::mutex mutex;
    RestoreStatus status;  // guarded by mutex
    std::atomic<bool> cancel{false};
    std::thread thread;
  };
  void Run(Job& job, ClientInfo client, std::string zipPath);
  void Update(Job& job, int progresso, const std::string& acao);
  void Stage(Job& job, const std::string& stage);
  void Persist(const std::string& banco, const RestoreStatus& s);
  // Moves the staging database's tables, views and triggers into the
  // client's database, which is emptied first.
  void ReplaceCopy(DbConnection& conn, const std::string& staging, const std::string& banco);

  ClientAccounts& accounts_;
  std::vector<std::string> forbidden_;
  std::string dataDir_;
  BancoLocks& locks_;
  Log& log_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::function<void(const std::string&, const std::string&)> hook_;
};

}  // namespace syncora::cloud
