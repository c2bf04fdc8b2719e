#pragma once
// The backup upload: one multipart POST of the zip archive to the sync
// service's upload endpoint, streamed from disk by the HTTP client, with its
// own time-outs and without the service request conventions (no basic
// authentication, no query).
//
// The request carries two Content-Type lines, the multipart one first and
// "application/x-www-form-urlencoded" after it, because that is what the
// service has always received. libcurl's mime API cannot send that (it merges
// the two and turns every part into an attachment), so the body is framed here:
// the part headers as text, the archive as a file in between.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "service/HttpClient.h"

namespace syncora::fullsync {

// A progress step: the total at the start of a direction, then the count so
// far. Called on the uploading thread, at most about every 50 ms plus once
// with the final count of each direction.
using UploadProgressFn = std::function<void(std::int64_t)>;

// The upload's outcome. error.kind tells what kept it from an answer:
// BodyMissing (no file at the path: nothing was sent), BodyUnreadable (the
// file cannot be read, or changed while being sent), Connect, TimedOut (no
// data moved for the read time-out), Tls, TooLarge, Aborted (a progress
// handler failed) or Transfer.
struct UploadResult {
  service::HttpError error;
  long status = 0;   // the HTTP status of the final answer
  std::string body;  // the answer body, decoded by its charset, as UTF-8

  bool Answered() const { return !error; }
};

struct UploadOptions {
  std::chrono::milliseconds connectTimeout{30000};
  // Longest time without a byte going out or coming in, including the wait
  // for the answer after the last byte of the body. A long upload that keeps
  // moving is not bounded by it.
  std::chrono::milliseconds readTimeout{30000};
  // Answers beyond this size are refused (TooLarge): the answer is meant to
  // be a short JSON text that ends up in the log.
  std::size_t maxAnswerBytes = 4 * 1024 * 1024;
};

// The form field values the service expects.
inline constexpr const char* kUploadToken = "580274";
inline constexpr const char* kZipMediaType = "application/x-zip-compressed";

// POSTs `zip` to `url` (UrlSyncBanco + "v1/upload") as the form parts "file"
// (named after the archive's file name) and "token". A missing archive sends
// nothing. Blocks until the answer has been read or the transfer has failed;
// never throws for network or file trouble.
UploadResult UploadBackup(const std::filesystem::path& zip, const std::string& url,
                          const UploadProgressFn& onBegin, const UploadProgressFn& onWork,
                          const UploadOptions& options = {});

}  // namespace syncora::fullsync
