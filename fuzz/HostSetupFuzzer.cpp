// The host system's setup file as Comandex (or anyone) may have written it:
// any bytes read, the value never longer than its 25 characters, and no
// address without an "IPSERVER=" line.

#include <QString>
#include <string_view>

#include "FuzzSupport.h"
#include "app/HostSetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = syncora::fuzz::ScratchFolder() / "Setup.ini";
  syncora::fuzz::WriteFile(file, data, size);

  const syncora::app::HostSetupResult r =
      syncora::app::ReadHostSetup(QString::fromStdString(file.string()));
  FUZZ_CHECK(r.ok && r.error.isEmpty());
  FUZZ_CHECK(r.ipbanco.size() <= 25);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find("IPSERVER=") == std::string_view::npos) FUZZ_CHECK(r.ipbanco.isEmpty());

  const QString role = syncora::app::MachineRole(r.ipbanco);
  FUZZ_CHECK(role == "SERV" || role == "TERM");
  if (role == "SERV") FUZZ_CHECK(r.ipbanco == "127.0.0.1" || r.ipbanco == "localhost");
  return 0;
}
