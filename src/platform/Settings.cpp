/*
 * Every setting is one row of a table: a description, an environment variable (or none), the
 * built-in text, and a parser that writes one field of Settings. FromEnvironment runs each row's
 * parser on the built-in text and then, when the variable is set, on its value, so a value the
 * parser rejects leaves the built-in in place. AppSettings builds one shared copy on first use
 * under a mutex; ReloadAppSettings reads the environment again and replaces it.
 */
#include "platform/Settings.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace syncora {
namespace {

#ifdef _WIN32
constexpr const char* kHostSetup = "C:\\Comandex\\Setup.ini";
constexpr const char* kSystemStore = "yes";
constexpr const char* kTlsConfiguration = "no";
#else
constexpr const char* kHostSetup = "/opt/Comandex/Setup.ini";
constexpr const char* kSystemStore = "no";
constexpr const char* kTlsConfiguration = "yes";
#endif

// The whole text must be the number: "15 ", " 15" and "+15" fail, as does anything outside
// min..max inclusive. On failure `out` is untouched.
template <typename T>
bool Number(const std::string& text, T& out, T min, T max) {
  T v{};
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || v < min || v > max) return false;
  out = v;
  return true;
}

// Member is a pointer to a Settings field; any text is accepted, the empty one too.
template <auto Member>
bool Text(Settings& s, const std::string& v) {
  s.*Member = v;
  return true;
}

template <auto Member>
bool Milliseconds(Settings& s, const std::string& v) {
  long long ms = 0;
  // From 1 ms to one day, 86,400,000 ms; "0" is rejected.
  if (!Number(v, ms, 1LL, 24LL * 3600 * 1000)) return false;
  s.*Member = std::chrono::milliseconds(ms);
  return true;
}

// A lock wait: from one second to an hour.
template <auto Member>
bool Seconds(Settings& s, const std::string& v) {
  long seconds = 0;
  if (!Number(v, seconds, 1L, 3600L)) return false;
  s.*Member = std::chrono::seconds(seconds);
  return true;
}

// Case-insensitive: "Yes" and "NO" pass. Anything else, empty included, fails and leaves `out` as
// it was.
bool YesNo(const std::string& v, bool& out) {
  std::string lower(v);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "yes" && lower != "no") return false;
  out = lower == "yes";
  return true;
}

std::vector<SettingRow> MakeTable() {
  using S = Settings;
  // Rows whose variable is nullptr only ever take their built-in value; the certificate-store and
  // TLS-configuration built-ins differ between Windows and other systems.
  return {
      {"host system's setup file", "SYNCORA_HOST_SETUP", kHostSetup, Text<&S::hostSetupPath>},
      {"local MySQL server", "SYNCORA_DB_HOST", "localhost", Text<&S::dbHost>},
      {"local MySQL port", "SYNCORA_DB_PORT", "3306",
       [](S& s, const std::string& v) { return Number(v, s.dbPort, 1u, 65535u); }},
      {"local MySQL socket", "SYNCORA_DB_SOCKET", "", Text<&S::dbSocket>},
      {"replication service (UrlApiReplicador)", "SYNCORA_API_URL",
       "https://api.replicador.comandex.com.br/v1/", Text<&S::apiUrl>},
      {"backup upload (UrlSyncBanco)", "SYNCORA_SYNC_URL",
       "https://api.replicador.comandex.com.br/sync/", Text<&S::syncUrl>},
      {"update service (UrlApiLiveUpdate)", "SYNCORA_UPDATE_URL",
       "https://liveupdate.comandex.com.br/v1/", Text<&S::updateUrl>},
      {"cloud database server (UrlBancoReplicador)", "SYNCORA_CLOUD_DB_HOST",
       "banco.replicador.comandex.com.br", Text<&S::cloudDbHost>},
      {"update download folder", "SYNCORA_DOWNLOAD_URL",
       "http://liveupdate.comandex.com.br/Arquivos/Update/syncora/", Text<&S::downloadUrl>},
      {"extra certificate authorities (PEM file)", "SYNCORA_CA_FILE", "", Text<&S::caFile>},
      {"system certificate store", nullptr, kSystemStore,
       [](S& s, const std::string& v) { return YesNo(v, s.systemCertificateStore); }},
      {"TLS library's own configuration file", nullptr, kTlsConfiguration,
       [](S& s, const std::string& v) { return YesNo(v, s.tlsLibraryConfiguration); }},
#ifdef SYNCORA_TEST_RELEASE_KEYS
      {"test release keys", "SYNCORA_RELEASE_KEYS", "", Text<&S::testReleaseKeys>},
#endif
      {"nobody at the screen: the answer to questions", "SYNCORA_UNATTENDED", "",
       [](S& s, const std::string& v) {
         // An empty value, the built-in or a variable set but empty, clears the answer. Yes or no
         // sets it, and any other text fails, leaving the answer cleared by the built-in.
         if (v.empty()) {
           s.unattendedAnswer.reset();
           return true;
         }
         bool yes = false;
         if (!YesNo(v, yes)) return false;
         s.unattendedAnswer = yes;
         return true;
       }},
      {"configuration poll interval (ms)", "SYNCORA_CONFIG_POLL_MS", "5000",
       Milliseconds<&S::configPollInterval>},
      {"shipping interval before the first configuration (ms)", "SYNCORA_SHIPPING_MS", "5000",
       Milliseconds<&S::shippingInterval>},
      {"restore watch interval (ms)", "SYNCORA_RESTORE_WATCH_MS", "2000",
       Milliseconds<&S::restoreWatchInterval>},
      {"first update check (ms after start)", "SYNCORA_FIRST_UPDATE_CHECK_MS", "10000",
       Milliseconds<&S::firstUpdateCheck>},
      {"update check interval (ms)", "SYNCORA_UPDATE_CHECK_MS", "1440000",
       Milliseconds<&S::updateCheckInterval>},
      {"SQL text of one requisition (bytes)", "SYNCORA_REQUISITION_BYTES", "8388608",
       [](S& s, const std::string& v) {
         // From 1 byte up to 1 << 30.
         return Number(v, s.requisitionBytes, std::size_t{1}, std::size_t{1} << 30);
       }},
      {"backlog alert after (minutes without an acceptance)", "SYNCORA_BACKLOG_ALERT_MINUTES", "30",
       [](S& s, const std::string& v) {
         long m = 0;
         // From 0 up to 10080, a week in minutes; 0 is allowed.
         if (!Number(v, m, 0L, 7L * 24 * 60)) return false;
         s.backlogAlert = std::chrono::minutes(m);
         return true;
       }},
      {"lock wait of the agent's database sessions (s)", "SYNCORA_DB_LOCK_WAIT_S", "15",
       Seconds<&S::dbLockWait>},
      {"lock wait of the backup's database session (s)", "SYNCORA_BACKUP_LOCK_WAIT_S", "60",
       Seconds<&S::backupLockWait>},
      {"wait of a full synchronisation for a shipping run in flight (s)",
       "SYNCORA_SYNC_SHIPPING_WAIT_S", "120", Seconds<&S::syncShippingWait>},
      {"time a restore without progress defers the self-update (s)", "SYNCORA_UPDATE_DEFERRAL_S",
       "3600", Seconds<&S::updateDeferralLimit>},
      {"cloud copy check: chunks per minute (0: off)", "SYNCORA_CHECK_CHUNKS_PER_MINUTE", "6",
       [](S& s, const std::string& v) { return Number(v, s.checkChunksPerMinute, 0, 60000); }},
      {"cloud copy check: rows of one chunk", "SYNCORA_CHECK_CHUNK_ROWS", "1000",
       [](S& s, const std::string& v) { return Number(v, s.checkChunkRows, 1, 1000000); }},
      {"daily log files kept", "SYNCORA_LOG_DAYS", "30",
       [](S& s, const std::string& v) { return Number(v, s.logDays, 1, 3650); }},
      {"one day's log file (bytes)", "SYNCORA_LOG_FILE_BYTES", "20971520",
       [](S& s, const std::string& v) {
         // At least 1024 bytes, at most 1 << 40.
         return Number(v, s.logFileBytes, std::int64_t{1024}, std::int64_t{1} << 40);
       }},
  };
}

// Guards g_settings in AppSettings and ReloadAppSettings.
std::mutex g_mutex;
// Built on the first AppSettings call and replaced only by ReloadAppSettings.
Settings* g_settings = nullptr;

}  // namespace

const std::vector<SettingRow>& SettingsTable() {
  // A function-local static: built once, on first call, with thread-safe initialisation.
  static const std::vector<SettingRow> table = MakeTable();
  return table;
}

Settings Settings::FromEnvironment() {
  Settings s;
  for (const SettingRow& row : SettingsTable()) {
    // The built-in always goes first, so a field whose variable is absent or rejected still holds
    // its default rather than the initial value Settings gives it.
    row.read(s, row.builtIn);
    if (row.variable == nullptr) continue;
    // getenv gives null for an unset variable; a set but empty one is passed on as empty text.
    if (const char* v = std::getenv(row.variable)) row.read(s, v);
  }
  return s;
}

const Settings& AppSettings() {
  std::lock_guard lock(g_mutex);
  // Reads the environment once; later changes to it show only after ReloadAppSettings.
  if (!g_settings) g_settings = new Settings(Settings::FromEnvironment());
  return *g_settings;
}

void ReloadAppSettings() {
  std::lock_guard lock(g_mutex);
  delete g_settings;
  g_settings = new Settings(Settings::FromEnvironment());
}

}  // namespace syncora
