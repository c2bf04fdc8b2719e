#pragma once
// The update download: one plain HTTP GET of an archive into a file, with the
// headers the download folder has always been asked with.

#include <QString>
#include <string>

namespace syncora::update {

inline constexpr const char* kDownloadUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:12.0) Gecko/20100101 Firefox/12.0";
inline constexpr const char* kDownloadAccept = "text/html, */*";
inline constexpr const char* kDownloadContentType = "text/html";

// Creates `filePath` (emptying it when it exists) and fills it with the body of
// a GET of `url`. Only status 200 counts: any other answer writes nothing and,
// like a missing or broken transfer, throws UpdateError. The file is closed on
// every path.
void DownloadToFile(const std::string& url, const QString& filePath);

}  // namespace syncora::update
