#pragma once
// The update download: one plain HTTP GET of an archive into a file, with the
// headers the download folder has always been asked with.

#include <QString>
#include <chrono>
#include <cstdint>
#include <string>

#include "update/UpdateError.h"

namespace syncora::update {

inline constexpr const char* kDownloadUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:12.0) Gecko/20100101 Firefox/12.0";
inline constexpr const char* kDownloadAccept = "text/html, */*";
inline constexpr const char* kDownloadContentType = "text/html";

// Bounds that make every download end, however the server behaves. The
// download blocks the window, so a server that drips bytes or never stops
// must not hold it longer than the deadline.
struct DownloadLimits {
  std::uint64_t maxBytes = 0;             // a longer body (announced or sent) is refused
  long lowSpeedBytes = 1024;              // at least this many bytes per second...
  std::chrono::seconds lowSpeedSpan{60};  // ...on average over every span this long
  std::chrono::seconds deadline{0};       // the whole transfer, connection included
};

inline constexpr DownloadLimits kArchiveDownloadLimits{256ull << 20, 1024, std::chrono::seconds(60),
                                                       std::chrono::minutes(15)};
inline constexpr DownloadLimits kSignatureDownloadLimits{4096, 1024, std::chrono::seconds(60),
                                                         std::chrono::seconds(60)};

// The server answered with a status other than 200.
class DownloadStatusError : public UpdateError {
 public:
  DownloadStatusError(long status, const std::string& what) : UpdateError(what), status(status) {}
  long status;
};

// Creates `filePath` (emptying it when it exists) and fills it with the body of
// a GET of `url`. Only status 200 counts: any other answer writes nothing and
// throws DownloadStatusError; a missing or broken transfer throws UpdateError,
// a transfer past `limits` ReleaseRefused. The file is closed on every path.
void DownloadToFile(const std::string& url, const QString& filePath,
                    const DownloadLimits& limits = kArchiveDownloadLimits);

// The body of a GET of `url`, with the same headers, answers and bounds.
std::string DownloadToMemory(const std::string& url, const DownloadLimits& limits);

}  // namespace syncora::update
