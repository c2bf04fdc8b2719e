// The update service's answer, with any status and any body: only a 200
// answer announces a version; the announced version is the dotted form of at
// most eight characters; a malformed announcement is an UpdateError, which
// the check swallows, and nothing else escapes.

#include <QString>
#include <string>

#include "FuzzSupport.h"
#include "update/LiveUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr long kStatus[] = {200, 201, 404, 500, 0};
  const long status =
      kStatus[syncora::fuzz::TakeChoice(data, size, sizeof kStatus / sizeof kStatus[0])];
  const std::string body(reinterpret_cast<const char*>(data), size);

  std::optional<QString> version;
  try {
    version = syncora::update::ReadUpdateAnswer(status, body);
  } catch (const syncora::update::UpdateError&) {
    FUZZ_CHECK(status == 200);
    return 0;
  }
  if (status != 200) FUZZ_CHECK(!version);
  if (version) FUZZ_CHECK(version->size() >= 2 && version->size() <= 10);
  return 0;
}
