#pragma once
// Every built-in constant of the agent that a deployment or a test may need to
// change, in one table: a row names the setting, the environment variable that
// replaces it, its built-in value and how its text is read. With no variable
// set, the program uses exactly the built-in values. A variable whose text
// cannot be read is ignored (the built-in value stays).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace syncora {

struct Settings {
  // ---- places ----
  std::string hostSetupPath;  // Comandex's setup file (IPSERVER=)
  std::string dbHost;
  unsigned dbPort = 0;
  std::string dbSocket;     // empty: the client library's default
  std::string apiUrl;       // UrlApiReplicador
  std::string syncUrl;      // UrlSyncBanco
  std::string updateUrl;    // UrlApiLiveUpdate
  std::string cloudDbHost;  // UrlBancoReplicador
  std::string downloadUrl;  // the update download folder
  std::string caFile;       // extra trusted authorities (PEM)
  // The system keeps its trusted authorities in a store of its own (Windows)
  // rather than in files that the TLS library reads.
  bool systemCertificateStore = false;
  // The TLS library reads its own configuration file (OpenSSL's openssl.cnf,
  // which may load further modules). On Linux it is the system's, where the
  // administrator sets the system-wide TLS policy; on Windows it would be read
  // from a folder that is not the system's own, so it is never read there.
  bool tlsLibraryConfiguration = true;
  // Release keys accepted beside the built-in ones. Read only by builds made
  // with SYNCORA_TEST_RELEASE_KEYS (tests, the demo).
  std::string testReleaseKeys;
  // Nobody is at the screen. Questions get this answer ("yes" -> true)
  // without being shown; warnings are logged as dismissed.
  std::optional<bool> unattendedAnswer;

  // ---- timers ----
  std::chrono::milliseconds configPollInterval{};    // timerConexaoAPI
  std::chrono::milliseconds shippingInterval{};      // timerCriaRequisicoes until "tempocriareq"
  std::chrono::milliseconds restoreWatchInterval{};  // timerStatusSync
  std::chrono::milliseconds firstUpdateCheck{};      // timerChecaAtualizacao's first wait
  std::chrono::milliseconds updateCheckInterval{};   // ... and every later one

  // ---- limits ----
  std::size_t requisitionBytes = 0;     // SQL text of one requisition
  std::chrono::minutes backlogAlert{};  // statements waiting with no acceptance
  int logDays = 0;                      // daily log files kept
  std::int64_t logFileBytes = 0;        // one day's log file
  // How long a statement of the agent's own sessions waits for a row or table
  // lock before it fails (innodb_lock_wait_timeout, lock_wait_timeout).
  std::chrono::seconds dbLockWait{};
  // How long a full synchronisation waits for a shipping run in flight
  // before its backup fails.
  std::chrono::seconds syncShippingWait{};
  // How long a restore without progress defers the self-update.
  std::chrono::seconds updateDeferralLimit{};
  // The same for the backup's session: its global read lock and every lock of
  // the dump.
  std::chrono::seconds backupLockWait{};

  // The cloud copy check: chunks checked per minute (0: no check) and the
  // rows of one chunk.
  int checkChunksPerMinute = 0;
  int checkChunkRows = 0;

  bool Unattended() const { return unattendedAnswer.has_value(); }

  // The built-in values, then every variable that is set.
  static Settings FromEnvironment();
};

// One row of the table.
struct SettingRow {
  const char* name;      // what it is, for people
  const char* variable;  // the environment variable, or nullptr
  std::string builtIn;   // the built-in value, as text
  // Reads a text into the settings; false when the text is not valid.
  bool (*read)(Settings&, const std::string&);
};
const std::vector<SettingRow>& SettingsTable();

// The process-wide settings, read from the environment on first use.
const Settings& AppSettings();
// Tests change variables between cases: read them again.
void ReloadAppSettings();

}  // namespace syncora
