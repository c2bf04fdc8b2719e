#include "platform/Settings.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace syncora {
namespace {

// Host names of the services are build constants; scheme and path are fixed.
constexpr const char* kApiUrl = "https://api.replicador.comandex.com.br/v1/";
constexpr const char* kSyncUrl = "https://api.replicador.comandex.com.br/sync/";
constexpr const char* kCloudDbHost = "banco.replicador.comandex.com.br";
constexpr const char* kUpdateUrl = "https://liveupdate.comandex.com.br/v1/";
constexpr const char* kDownloadUrl = "http://liveupdate.comandex.com.br/Arquivos/Update/syncora/";
#ifdef _WIN32
constexpr const char* kHostSetup = "C:\\Comandex\\Setup.ini";
#else
constexpr const char* kHostSetup = "/opt/Comandex/Setup.ini";
#endif

void Override(std::string& field, const char* name) {
  if (const char* v = std::getenv(name)) field = v;
}

std::mutex g_mutex;
Settings* g_settings = nullptr;

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  s.hostSetupPath = kHostSetup;
  s.dbHost = "localhost";
  s.apiUrl = kApiUrl;
  s.syncUrl = kSyncUrl;
  s.cloudDbHost = kCloudDbHost;
  s.updateUrl = kUpdateUrl;
  s.downloadUrl = kDownloadUrl;
#ifdef _WIN32
  s.systemCertificateStore = true;
#endif

  Override(s.hostSetupPath, "SYNCORA_HOST_SETUP");
  Override(s.dbHost, "SYNCORA_DB_HOST");
#ifndef _WIN32
  // Windows reaches the local server over TCP: a socket path means nothing
  // there (Connector/C would take it for a pipe name).
  Override(s.dbSocket, "SYNCORA_DB_SOCKET");
#endif
  Override(s.apiUrl, "SYNCORA_API_URL");
  Override(s.syncUrl, "SYNCORA_SYNC_URL");
  Override(s.updateUrl, "SYNCORA_UPDATE_URL");
  Override(s.cloudDbHost, "SYNCORA_CLOUD_DB_HOST");
  Override(s.downloadUrl, "SYNCORA_DOWNLOAD_URL");
  Override(s.caFile, "SYNCORA_CA_FILE");
  if (const char* port = std::getenv("SYNCORA_DB_PORT")) {
    char* end = nullptr;
    unsigned long v = std::strtoul(port, &end, 10);
    if (end != port && *end == '\0' && v > 0 && v < 65536) s.dbPort = static_cast<unsigned>(v);
  }
  if (const char* u = std::getenv("SYNCORA_UNATTENDED")) {
    std::string v(u);
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "yes") s.unattendedAnswer = true;
    if (v == "no") s.unattendedAnswer = false;
  }
  return s;
}

const Settings& AppSettings() {
  std::lock_guard lock(g_mutex);
  if (!g_settings) g_settings = new Settings(Settings::FromEnvironment());
  return *g_settings;
}

void ReloadAppSettings() {
  std::lock_guard lock(g_mutex);
  delete g_settings;
  g_settings = new Settings(Settings::FromEnvironment());
}

}  // namespace syncora
