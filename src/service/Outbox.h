#pragma once
// The outbox of change shipping, on one local connection: the pending check,
// packing captured statements (sqllog) into a new numbered requisition, and
// the JSON body of the requisition that goes to the replication service.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace syncora::store {
class Connection;
}

namespace syncora::service {

// Storing a new requisition failed. `detail` tells whether the requisition row
// itself (false) or one of its statements (true) could not be stored; the
// message is the database's.
class PackError : public std::runtime_error {
 public:
  PackError(bool detail, const std::string& message)
      : std::runtime_error(message), detail_(detail) {}
  bool detail() const { return detail_; }

 private:
  bool detail_;
};

// The batch size from the configuration answer ("pacote"). Empty or "0" means
// no limit. Anything but a non-negative decimal integer is refused, because the
// value comes from the network and ends up in a statement.
struct BatchSize {
  bool valid = false;
  bool unlimited = false;
  std::string digits;  // the text as received, when valid and limited
};
BatchSize ParseBatchSize(const std::string& pacote);

// The requisition body: {"sqls": [{"SQL":"<base64>"},...]} with the standard
// Base64 of each statement's raw bytes, in order, nothing else.
std::string BuildRequisitionBody(const std::vector<std::string>& statements);

class Outbox {
 public:
  explicit Outbox(store::Connection& conn) : conn_(conn) {}

  // "select COD from requisicoesapi order by COD asc;": the lowest pending
  // requisition, if any.
  std::optional<int64_t> PendingRequisition();

  // Packs the oldest captured statements (at most the batch size) into a new
  // requisition and its details, and archives the packed sqllog rows. Either
  // all of it is stored or none of it: a failure removes what was stored and
  // throws PackError (the requisition or a detail could not be stored) or
  // store::DbError (the selection or the archive failed). Returns the COD of
  // the last sqllog row packed, or nullopt when nothing was pending. Throws
  // std::invalid_argument for an invalid batch size (no SQL is built).
  std::optional<int32_t> PackRequisition(const BatchSize& batch);

  // The statements of a requisition, in order, as the database returns them.
  std::vector<std::string> Statements(int64_t requisition);

 private:
  store::Connection& conn_;
};

}  // namespace syncora::service
