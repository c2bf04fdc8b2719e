#pragma once
// Change shipping on the service side: the requisition body, and the state
// database that makes each requisition apply once and that records which
// client has announced a full synchronisation.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/Accounts.h"
#include "cloud/Db.h"
#include "cloud/Registry.h"

namespace syncora::cloud {

class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {"sqls": [{"SQL": "<base64>"}, ...]} -> the statements' bytes, in order.
// Throws BadRequest for anything else (not JSON, wrong shape, bad Base64).
std::vector<std::string> ParseRequisitionBody(std::string_view body);

// Whether the statement ends the transaction it runs in (DDL, LOCK TABLES,
// COMMIT...): such a statement is applied on its own.
bool CommitsImplicitly(std::string_view statement);

// The error of a statement the service ended at the time limit.
std::string TimeLimitText(int seconds);

// Fingerprint of a statement list: tells a repeated requisition from a new
// one that reuses its code.
std::string StatementsDigest(const std::vector<std::string>& statements);

// One mutex per cloud database: a requisition and a restore of the same
// database never overlap, and the same requisition sent twice at once (the
// agent gives up after 10 s and sends it again) is applied once.
class BancoLocks {
 public:
  struct Entry {
    std::mutex mutex;
    bool restoring = false;  // guarded by mutex
  };
  Entry& For(const std::string& banco);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

struct ApplyOutcome {
  // Busy: another requisition of the same client is being applied.
  enum class Kind { Applied, AlreadyApplied, Restoring, Busy, Failed } kind;
  std::string error;       // Failed: "#SQLSTATE message"
  size_t failedIndex = 0;  // Failed: 1-based position of the statement, 0 when none
};

// The service's own state, on its own (administrative) connection: which
// requisitions were applied (and how far a partly applied one got), and which
// client has announced a full synchronisation, from where and when.
class StateDb {
 public:
  // forbidden: databases no client statement may name (see SchemaGuard.h).
  StateDb(DbParams params, std::string name, BancoLocks& locks, ClientAccounts& accounts,
          std::vector<std::string> forbidden, int uploadWindowSeconds)
      : params_(std::move(params)),
        name_(std::move(name)),
        locks_(locks),
        accounts_(accounts),
        forbidden_(std::move(forbidden)),
        uploadWindowSeconds_(uploadWindowSeconds) {}

  const std::string& Name() const { return name_; }
  const DbParams& Params() const { return params_; }
  // Creates the database and its tables (once per process); throws DbError.
  void Ensure();

  // Applies the statements to the client's database on the client's account.
  // Runs of ordinary statements go in one transaction each; a statement that
  // commits implicitly goes alone. Each step's progress is recorded before
  // the step commits and made durable right after, so a requisition that
  // failed part way resumes where it stopped when it comes again. A code
  // already recorded with the same statements is not applied again.
  ApplyOutcome Apply(const ClientInfo& client, int64_t codreq,
                     const std::vector<std::string>& statements);
  // Forgets the client's requisition history and allows one upload of its
  // database, from the address that asked, within the upload window (the
  // agent asks this right before it dumps and uploads its backup).
  void StartSynchronisation(const ClientInfo& client, const std::string& address);
  bool UploadAllowed(const std::string& banco, const std::string& address);
  // Uses the permission up: true for exactly one caller while it holds.
  bool ClaimUpload(const std::string& banco, const std::string& address);
  // Takes the permission away (tests, diagnostics).
  void ConsumeUpload(const std::string& banco);
  // Whether the code is recorded for the token (tests, diagnostics).
  bool Recorded(const std::string& token, int64_t codreq);

 private:
  DbParams params_;
  std::string name_;
  BancoLocks& locks_;
  ClientAccounts& accounts_;
  std::vector<std::string> forbidden_;
  int uploadWindowSeconds_;
  std::once_flag ensured_;
};

}  // namespace syncora::cloud
