#pragma once
// File names that mean the same on every system the agent runs on. Windows
// gives some names a meaning of their own: a ':' names a drive or an
// alternate data stream, CON, NUL, COM1 and the like are devices (with any
// extension), and trailing dots and blanks are dropped. Names that come from
// the network (a backup's base name, an update archive's entries) must be none
// of these, on Linux as well, so that what works on one system never turns
// into something else on the other.

#include <string_view>

namespace syncora {

// One component of a path: not empty, not "." or "..", no control character,
// none of / \ : * ? " < > |, no trailing dot or blank, and not a device name
// of Windows (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, CONIN$,
// CONOUT$), whatever the case and whatever follows a dot.
bool IsPortableFileName(std::string_view name);

}  // namespace syncora
