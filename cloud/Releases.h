#pragma once
// The releases the update service announces: <releases>/<YYYY.MM.DD>/ with
// Syncora.zip and its signature Syncora.zip.sig (cloud/ReleaseSigning.h). The
// download folder serves the same files.

#include <optional>
#include <string>
#include <string_view>

namespace syncora::cloud {

struct Release {
  std::string dotted;     // 2023.07.15, the folder name and the download path
  std::string compact;    // 20230715, the "versao" of the update answer
  std::string archive;    // path of Syncora.zip
  std::string signature;  // path of Syncora.zip.sig
};

bool IsDottedVersion(std::string_view v);   // YYYY.MM.DD, digits only
bool IsCompactVersion(std::string_view v);  // YYYYMMDD, digits only

// The newest folder with both a Syncora.zip and its signature: an unsigned
// archive is never announced, since no agent would install it. Other names
// are ignored.
std::optional<Release> NewestRelease(const std::string& releasesDir);

}  // namespace syncora::cloud
