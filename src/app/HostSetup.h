#pragma once
// Reading of the setup files: the host system's setup file (the line
// "IPSERVER=" names the machine of Comandex's database server) and the agent's
// own INI file beside its executable.

#include <QString>
#include <optional>

namespace syncora::app {

struct HostSetupResult {
  bool ok = false;  // the file could be read
  QString error;    // why not, for the error report
  QString ipbanco;  // value of the last "IPSERVER=" line; empty when none
};

// Reads the host setup file line by line: each line trimmed of blanks and
// control characters at both ends; every line containing "IPSERVER="
// (case-sensitive) sets the value to the trimmed line from its 10th character
// on, at most 25 characters; the last such line wins. A UTF-8 byte-order mark
// at the start of the file is not part of the first line.
HostSetupResult ReadHostSetup(const QString& path);

// Machine role: "SERV" when the address is exactly "127.0.0.1" or
// "localhost", "TERM" otherwise.
QString MachineRole(const QString& ipbanco);

// Value of `key` in `section` of an INI file; section and key names ignore
// letter case; a missing file, section or key gives "".
QString ReadIniValue(const QString& path, const QString& section, const QString& key);

// "V." + the dotted date of a compact version ("20230601" -> "V.2023.06.01").
QString VersionCaption(const QString& version);

}  // namespace syncora::app
