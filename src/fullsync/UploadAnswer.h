#pragma once
// What the service's answer to the backup upload makes the agent do. Only the
// first element of the answer's "files" array counts, and only its "status"
// "ok" (exactly so) starts the restore watch.

#include <string>

namespace syncora::fullsync {

struct UploadResult;

struct UploadAnswer {
  bool enableRestoreWatch = false;  // enable timerStatusSync (before the log)
  bool replaceLog = false;          // replace the whole log by the answer text
};

// `status` and `body` of an answer that arrived. A non-2xx status (redirects
// are not followed, so a 3xx too) makes the agent do nothing.
UploadAnswer ReadUploadAnswer(long status, const std::string& body);

// Nothing for an upload that got no answer.
UploadAnswer ReadUploadAnswer(const UploadResult& result);

}  // namespace syncora::fullsync
