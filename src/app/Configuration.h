#pragma once
// The operating parameters that the configuration poll receives from the
// replication service ("config/pegardados"), read once from the answer into
// types: the shipping interval, the batch size, the client's cloud database
// and what the service knows of it.

#include <QString>
#include <optional>

namespace syncora::service {
class MemTable;
}

namespace syncora::app {

// The client's cloud database as the service reports it ("conectbanco").
enum class CloudDb {
  Unknown,    // no configuration answer yet (or the user declined to create it)
  Connected,  // "conectbanco" is exactly "true"
  Missing,    // anything else: the database does not exist (yet)
};

struct Configuration {
  // "tempocriareq": the shipping interval in milliseconds, when the answer
  // gave one (taken without conversion).
  std::optional<int> tempocriareq;
  // "pacote": the batch size of change shipping (PacoteEnvio); empty or "0"
  // means no limit.
  QString pacote;
  // The configuration is complete: "tempocriareq", "tempoenviaeq",
  // "tempoconsultareq", "pacote" and "banco" non-empty and "msgretorno"
  // exactly "OK" (ClienteOK).
  bool ClienteOK = false;
  // "conectbanco" (BancoConnect).
  CloudDb conectbanco = CloudDb::Unknown;
  // "errobanco": the service's error about the cloud database, or empty
  // (ErroBancoNuvem).
  QString errobanco;
  // "banco": the name of the client's cloud database (BancoCliente).
  QString banco;

  // The service could not find the client's cloud database.
  bool CloudDatabaseUnknown() const { return errobanco.contains("#42000Unknown database"); }
};

// Reads a status-200 answer into `config`, member by member in this order:
// "tempocriareq", "pacote", the members of ClienteOK (stopping at the first
// that fails the rule), "conectbanco", "errobanco", "banco". A missing member
// (service::FieldNotFound) or a "tempocriareq" that is not an integer
// (std::invalid_argument) stops the reading there: what was read before stays
// in `config`, the rest keeps its earlier value.
void ReadConfiguration(const service::MemTable& answer, Configuration& config);

}  // namespace syncora::app
