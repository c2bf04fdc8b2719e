#pragma once
// Built-in constants of the agent and the environment variables that replace
// them. With no variable set, the program uses exactly the built-in values.

#include <optional>
#include <string>

namespace syncora {

struct Settings {
  std::string hostSetupPath;  // SYNCORA_HOST_SETUP: Comandex's setup file (IPSERVER=)
  std::string dbHost;         // SYNCORA_DB_HOST
  unsigned dbPort = 3306;     // SYNCORA_DB_PORT
  std::string dbSocket;       // SYNCORA_DB_SOCKET (empty: the client library's default)
  std::string apiUrl;         // SYNCORA_API_URL: UrlApiReplicador
  std::string syncUrl;        // SYNCORA_SYNC_URL: UrlSyncBanco
  std::string updateUrl;      // SYNCORA_UPDATE_URL: UrlApiLiveUpdate
  std::string cloudDbHost;    // SYNCORA_CLOUD_DB_HOST: UrlBancoReplicador
  std::string downloadUrl;    // SYNCORA_DOWNLOAD_URL: update download folder
  std::string caFile;         // SYNCORA_CA_FILE: extra trusted authorities (PEM)
  // The system keeps its trusted authorities in a store of its own (Windows)
  // rather than in files that the TLS library reads.
  bool systemCertificateStore = false;
  // SYNCORA_UNATTENDED: nobody is at the screen. Questions get this answer
  // ("yes" -> true) without being shown; warnings are logged as dismissed.
  std::optional<bool> unattendedAnswer;

  bool Unattended() const { return unattendedAnswer.has_value(); }

  // The built-in values, then every SYNCORA_* variable that is set.
  static Settings FromEnvironment();
};

// The process-wide settings, read from the environment on first use.
const Settings& AppSettings();
// Tests change variables between cases: read them again.
void ReloadAppSettings();

}  // namespace syncora
