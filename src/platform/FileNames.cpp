/*
 * Rejects a path component that is empty, dot-only, or holds control or reserved characters. It
 * also rejects one with a trailing dot or blank, or one whose part before the first dot is a
 * Windows device name, in any case.
 */
#include "platform/FileNames.h"

#include <cctype>
#include <string>

namespace syncora {
namespace {

bool IsDeviceName(std::string_view name) {
  // The device is whatever stands before the first dot, blanks dropped.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$")
    return true;
  // "COM1" and "lpt9.txt" match; "COM10" has five characters and "COMX" has no digit, so both
  // pass.
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(base[3]));
}

}  // namespace

bool IsPortableFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsDeviceName(name);
}

}  // namespace syncora
