/*
 * Scans a releases folder for subfolders whose names have the dotted date shape, four digits, dot,
 * two, dot, two, and that hold both Syncora.zip and Syncora.zip.sig, and returns the greatest of
 * them by its eight-digit compact form. The two version checks test only the shape of the text.
 */
#include "cloud/Releases.h"

#include <algorithm>
#include <filesystem>

namespace syncora::cloud {
namespace fs = std::filesystem;
namespace {

bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsDottedVersion(std::string_view v) {
  return v.size() == 10 && v[4] == '.' && v[7] == '.' && Digits(v.substr(0, 4)) &&
         Digits(v.substr(5, 2)) && Digits(v.substr(8, 2));
}

bool IsCompactVersion(std::string_view v) {
  return v.size() == 8 && Digits(v);
}

std::optional<Release> NewestRelease(const std::string& releasesDir) {
  std::optional<Release> best;
  std::error_code ec;
  // An error opening or stepping through the folder ends the loop quietly, so a missing or
  // unreadable folder gives whatever was found so far, possibly nothing.
  for (fs::directory_iterator it(releasesDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsDottedVersion(name)) continue;
    fs::path archive = it->path() / "Syncora.zip";
    fs::path signature = it->path() / "Syncora.zip.sig";
    std::error_code fe;
    if (!fs::is_regular_file(archive, fe) || !fs::is_regular_file(signature, fe)) continue;
    // 2023.07.15 becomes 20230715.
    std::string compact = name.substr(0, 4) + name.substr(5, 2) + name.substr(8, 2);
    // Same width, digits only: text order is version order.
    if (!best || compact > best->compact)
      best = Release{name, compact, archive.string(), signature.string()};
  }
  return best;
}

}  // namespace syncora::cloud
