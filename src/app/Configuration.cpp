/*
 * Fills a Configuration from the service's answer table. ParseInterval accepts the interval only
 * as a whole decimal string within int range.
 */
#include "app/Configuration.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "service/MemTable.h"

namespace syncora::app {
namespace {

// Interval from "tempocriareq": a decimal integer, as the service sends it.
int ParseInterval(const std::string& text) {
  size_t used = 0;
  const long long v = std::stoll(text, &used, 10);  // throws when not a number
  // "15000" becomes 15000. "15s" stops after 2 of 3 characters and throws. "9999999999" is above
  // INT_MAX and throws.
  if (used != text.size() || v < INT_MIN || v > INT_MAX) throw std::invalid_argument(text);
  return static_cast<int>(v);
}

}  // namespace

void ReadConfiguration(const service::MemTable& mt, Configuration& config) {
  // Reset first, so an answer with an empty "tempocriareq" leaves no interval instead of the
  // previous one.
  config.tempocriareq.reset();
  const std::string tempocriareq = mt.AsString("tempocriareq");
  if (!tempocriareq.empty()) config.tempocriareq = ParseInterval(tempocriareq);
  config.pacote = QString::fromStdString(mt.AsString("pacote"));
  auto has = [&](const char* name) { return !mt.AsString(name).empty(); };
  // && stops at the first empty member or non-"OK" message, so later members are not read once the
  // rule fails.
  config.ClienteOK = has("tempocriareq") && has("tempoenviaeq") && has("tempoconsultareq") &&
                     has("pacote") && mt.AsString("msgretorno") == "OK" && has("banco");
  config.conectbanco = mt.AsString("conectbanco") == "true" ? CloudDb::Connected : CloudDb::Missing;
  config.errobanco = QString::fromStdString(mt.AsString("errobanco"));
  config.banco = QString::fromStdString(mt.AsString("banco"));
}

}  // namespace syncora::app
