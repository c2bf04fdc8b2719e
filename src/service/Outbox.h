#pragma once
// The outbox of change shipping, on one local connection: the pending check,
// packing captured statements (sqllog) into a new numbered requisition, and
// the JSON body of the requisition that goes to the replication service.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
  // The SQL text one requisition takes at most, whatever the batch size, is
  // the settings' requisitionBytes (8 MiB): a requisition has to get through
  // a slow line and be taken by the service. A single statement larger than
  // this still goes, alone.
  explicit Outbox(store::Connection& conn);

  // "select COD from requisicoesapi order by COD asc;": the lowest pending
  // requisition, if any.
  std::optional<int64_t> PendingRequisition();

  // Packs the oldest captured statements (at most the batch size, and at
  // most MaxRequisitionBytes of text) into a new requisition and its
  // details, then archives exactly the packed sqllog rows (by their codes,
  // on a connection of its own).
  //
  // The two steps are apart on purpose: sqllog and the outbox may live on
  // different storage engines, so no transaction can hold both. The
  // requisition is stored whole or not at all (a failure removes what was
  // stored and throws PackError); only then are its sqllog rows archived, and
  // a failure there (store::DbError) or a crash leaves them in sqllog while
  // their requisition is complete. The next packing (which runs only once
  // that requisition went out and was archived) recognises them: every
  // statement of the newest requisition still in sqllog under its code with
  // its very text. It archives them instead of packing them again. Anything
  // less (a code the server handed out again, even with a text seen before)
  // is a new statement and is shipped: at least once, never lost.
  //
  // Returns the COD of the last sqllog row packed, or nullopt when nothing
  // was packed. Throws std::invalid_argument for an invalid batch size (no
  // SQL is built), store::DbError when a selection or an archive fails.
  std::optional<int32_t> PackRequisition(const BatchSize& batch);

  // Lifts or lowers that bound (the shipping benchmark packs
  // whole backlogs into one requisition).
  void SetMaxRequisitionBytes(std::size_t bytes) { maxBytes_ = bytes; }

  // Runs between storing a requisition and archiving its sqllog rows; tests
  // stop the program there.
  void SetAfterStored(std::function<void()> step) { afterStored_ = std::move(step); }

  // The statements of a requisition, in order, as the database returns them.
  std::vector<std::string> Statements(int64_t requisition);

 private:
  struct Captured {
    int64_t cod;
    std::string text;
  };
  std::vector<Captured> SelectBatch(const BatchSize& batch);
  // The sqllog codes that a run stopped between its two steps left behind
  // (see PackRequisition), or none. `first` is the lowest code of the batch.
  std::vector<int64_t> LeftBehind(int64_t first);
  int64_t StoreRequisition(const std::vector<Captured>& rows);

  store::Connection& conn_;
  std::size_t maxBytes_;
  std::function<void()> afterStored_;
};

}  // namespace syncora::service
