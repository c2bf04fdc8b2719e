#pragma once
// The releases the update service announces: <releases>/<YYYY.MM.DD>/Syncora.zip.
// The download folder serves the same archives.

#include <optional>
#include <string>
#include <string_view>

namespace syncora::cloud {

struct Release {
  std::string dotted;   // 2023.07.15, the folder name and the download path
  std::string compact;  // 20230715, the "versao" of the update answer
  std::string archive;  // path of Syncora.zip
};

bool IsDottedVersion(std::string_view v);   // YYYY.MM.DD, digits only
bool IsCompactVersion(std::string_view v);  // YYYYMMDD, digits only

// The newest folder with a Syncora.zip; other names are ignored.
std::optional<Release> NewestRelease(const std::string& releasesDir);

}  // namespace syncora::cloud
