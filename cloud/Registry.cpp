/*
 * Builds the table of known clients from clients files or TOKEN=banco[,key=value] specs, and
 * answers look-ups by token or by database name. Both parsers feed each key=value pair through
 * Set, which validates the value, then hand the finished ClientInfo to Add. Add checks the token's
 * length, characters, strength and uniqueness, and the database name. Errors are RegistryError;
 * LoadFile prefixes them with the file and, for parse errors, the line number.
 */
#include "cloud/Registry.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace syncora::cloud {
namespace {

// Strips whitespace on both ends. The cast keeps bytes above 127 from reaching isspace as negative
// values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// At most nine digits, so any accepted value is below 1000000000 and fits a 32-bit signed integer.
// An empty string is not a number.
bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Only ASCII letters, digits and "_" pass, so the name never needs quoting. Reserved schemas and
// the staging prefix are compared lower-cased, so "MySQL" and "Syncora_Restauro_x" are refused
// too.
bool IsSafeDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  static const char* const kReserved[] = {"mysql", "information_schema", "performance_schema",
                                          "sys"};
  std::string lower = Lower(name);
  if (lower.rfind(kStagingPrefix, 0) == 0) return false;
  return std::none_of(std::begin(kReserved), std::end(kReserved),
                      [&](const char* r) { return lower == r; });
}

// Keys are matched without regard to case, so "Pacote" works, while values are kept as written.
// banco is stored unchecked here; Add validates it once the client is complete.
void Registry::Set(ClientInfo& c, std::string_view key, std::string_view value) {
  std::string k = Lower(key);
  std::string v(value);
  if (k == "banco")
    c.banco = v;
  else if (k == "tempocriareq" || k == "tempoenviaeq" || k == "tempoconsultareq" || k == "pacote") {
    // The agent reads tempocriareq as an integer and puts pacote into a LIMIT
    // clause verbatim: anything but digits would break it on every tick.
    if (!IsDecimal(v)) throw RegistryError("\"" + k + "\" must be a decimal number: " + v);
    if (k == "tempocriareq")
      c.tempocriareq = v;
    else if (k == "tempoenviaeq")
      c.tempoenviaeq = v;
    else if (k == "tempoconsultareq")
      c.tempoconsultareq = v;
    else
      c.pacote = v;
  } else if (k == "charset") {
    // A single name of letters, digits and "_", 1 to 32 characters.
    if (v.empty() || v.size() > 32 || !std::all_of(v.begin(), v.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
        }))
      throw RegistryError("bad charset: " + v);
    c.charset = v;
  } else if (k == "sqlmode") {
    // A list of mode names, or empty for none.
    if (v.size() > 512 || !std::all_of(v.begin(), v.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == ',';
        }))
      throw RegistryError("bad sqlmode: " + v);
    c.sqlMode = v;
  } else if (k == "timezone") {
    // "+HH:MM", "SYSTEM" or a named zone the server knows.
    if (v.empty() || v.size() > 64 || !std::all_of(v.begin(), v.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '/' ||
                 ch == '+' || ch == '-' || ch == ':';
        }))
      throw RegistryError("bad timezone: " + v);
    c.timeZone = v;
  } else {
    // An unknown key fails the whole load rather than being ignored, so a misspelt setting is
    // noticed.
    throw RegistryError("unknown client setting \"" + std::string(key) + "\"");
  }
}

void Registry::Add(ClientInfo client) {
  if (client.token.empty() || client.token.size() > 128)
    throw RegistryError("a token must have 1 to 128 characters");
  // Bytes 0x20 and below and DEL are refused; bytes above 0x7F are allowed.
  for (unsigned char c : client.token)
    if (c <= 0x20 || c == 0x7F)
      throw RegistryError("a token may not hold blanks or control characters");
  // The token is the client's only credential: it must not be guessable. 22
  // Base64 characters carry 128 bits, and so do 32 hexadecimal digits.
  const bool hex = std::all_of(client.token.begin(), client.token.end(),
                               [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  // A token made only of hex digits is judged as hex and needs 32 characters; any other needs 22.
  // A 24-character token of hex digits alone is therefore refused, though 24 characters with any
  // non-hex letter would pass.
  if (client.token.size() < (hex ? 32u : 22u))
    throw RegistryError("token " + client.token.substr(0, 4) +
                        "... is too short to be a secret: a token needs 128 random bits, at "
                        "least 22 Base64 characters or 32 hexadecimal digits (for example the "
                        "output of: openssl rand -base64 24)");
  if (!IsSafeDatabaseName(client.banco))
    throw RegistryError("unsafe database name for token " + client.token + ": \"" + client.banco +
                        "\"");
  // Duplicates are refused across every file and spec added to this registry, not only within one.
  if (clients_.count(client.token)) throw RegistryError("token listed twice: " + client.token);
  // The key is copied before client is moved into the map, because the move may leave client.token
  // empty.
  std::string token = client.token;
  clients_.emplace(std::move(token), std::move(client));
}

// Example: "T=db1,pacote=50" gives token "T" and banco "db1", then calls Set with pacote and 50. A
// trailing comma leaves an empty item with no "=", which throws.
void Registry::AddSpec(std::string_view spec) {
  ClientInfo c;
  size_t eq = spec.find('=');
  if (eq == std::string_view::npos) throw RegistryError("expected TOKEN=banco[,key=value...]");
  c.token = std::string(Trim(spec.substr(0, eq)));
  std::string_view rest = spec.substr(eq + 1);
  size_t comma = rest.find(',');
  // substr with npos takes the rest, so a spec with no comma is just the database name.
  c.banco = std::string(Trim(rest.substr(0, comma)));
  while (comma != std::string_view::npos) {
    rest = rest.substr(comma + 1);
    comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t e = item.find('=');
    if (e == std::string_view::npos)
      throw RegistryError("expected key=value: " + std::string(item));
    Set(c, Trim(item.substr(0, e)), Trim(item.substr(e + 1)));
  }
  Add(std::move(c));
}

// Parses the whole file into parsed before adding any client, so a syntax error anywhere adds none
// from this file.
void Registry::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw RegistryError("cannot read the clients file " + path);
  std::vector<ClientInfo> parsed;
  std::string line;
  int number = 0;
  try {
    while (std::getline(in, line)) {
      ++number;
      std::string_view l = Trim(line);
      if (l.empty() || l.front() == ';' || l.front() == '#') continue;
      if (l.front() == '[') {
        // Example: "[abc]" yields token "abc". "[]" yields an empty token, which Add later
        // refuses.
        if (l.back() != ']') throw RegistryError("unterminated section");
        parsed.emplace_back();
        parsed.back().token = std::string(Trim(l.substr(1, l.size() - 2)));
        continue;
      }
      // Settings must follow a section header and apply to the most recent one.
      if (parsed.empty()) throw RegistryError("setting outside a [TOKEN] section");
      size_t eq = l.find('=');
      if (eq == std::string_view::npos) throw RegistryError("expected key=value");
      Set(parsed.back(), Trim(l.substr(0, eq)), Trim(l.substr(eq + 1)));
    }
  } catch (const RegistryError& e) {
    // number is the line being parsed when the error arose, so the message points at it.
    throw RegistryError(path + ":" + std::to_string(number) + ": " + e.what());
  }
  // Errors from Add carry only the path, because the section's line number is no longer known
  // here.
  for (auto& c : parsed) {
    try {
      Add(std::move(c));
    } catch (const RegistryError& e) {
      throw RegistryError(path + ": " + e.what());
    }
  }
}

// The std::less<> comparator lets the map search by string_view without building a string.
const ClientInfo* Registry::Find(std::string_view token) const {
  auto it = clients_.find(token);
  return it == clients_.end() ? nullptr : &it->second;
}

// A linear scan in token order. When several clients share a database, the one whose token sorts
// first wins.
const ClientInfo* Registry::FindByBanco(std::string_view banco) const {
  for (const auto& [token, c] : clients_)
    if (c.banco == banco) return &c;
  return nullptr;
}

// Returns copies, in token order.
std::vector<ClientInfo> Registry::All() const {
  std::vector<ClientInfo> out;
  for (const auto& [token, c] : clients_) out.push_back(c);
  return out;
}

}  // namespace syncora::cloud
