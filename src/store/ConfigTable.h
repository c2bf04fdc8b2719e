#pragma once
// Comandex's configuration table `config` (one row): what the agent reads of
// it, the company's data and the pending-synchronisation mark SINCRONIZARWEB,
// and the one thing it writes, that mark. Every statement on `config` is here;
// their texts are the agent's own and go into the server's logs as they are.

#include <string>

namespace syncora::store {

class Connection;

// SINCRONIZARWEB of the row: "S" while a full synchronisation is pending;
// "" when the table has no row or the column is NULL. Throws DbError.
std::string ReadSincronizarWeb(Connection& conn);

// Sets SINCRONIZARWEB: "S" when a full synchronisation starts (`pending`),
// "N" when the cloud restore has completed it. Throws DbError.
void MarkSincronizarWeb(Connection& conn, bool pending);

// The company's data as Comandex keeps it, in the connection's character set
// (Connection::CharacterSetName); every field "" when the table has no row or
// the column is NULL.
struct CompanyData {
  std::string cnpj;
  std::string empresa;      // the trade name ("fantasia")
  std::string razaoSocial;  // the registered name
};

// Throws DbError (also when a column is missing).
CompanyData ReadCompany(Connection& conn);

}  // namespace syncora::store
