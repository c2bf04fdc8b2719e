// The upload service's answer, with any status and any body: the restore
// watch starts only on a 2xx answer, and then the log always shows the answer.

#include <string>

#include "FuzzSupport.h"
#include "fullsync/UploadAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A handful of statuses around the edges of the 2xx range.
  static constexpr long kStatus[] = {200, 201, 299, 199, 300, 404, 500, 0, -1, 204};
  const long status =
      kStatus[syncora::fuzz::TakeChoice(data, size, sizeof kStatus / sizeof kStatus[0])];
  const std::string body(reinterpret_cast<const char*>(data), size);

  const syncora::fullsync::UploadAnswer a = syncora::fullsync::ReadUploadAnswer(status, body);
  if (status < 200 || status > 299) FUZZ_CHECK(!a.enableRestoreWatch && !a.replaceLog);
  if (a.enableRestoreWatch) FUZZ_CHECK(a.replaceLog);
  return 0;
}
