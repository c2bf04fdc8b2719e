/*
 * Reads the one-row config table through a buffered Connection::Query and writes its
 * SINCRONIZARWEB mark with Connection::Execute, each on the caller's connection and keeping no
 * state of its own.
 */
#include "store/ConfigTable.h"

#include "store/Connection.h"

namespace syncora::store {

std::string ReadSincronizarWeb(Connection& conn) {
  Result result = conn.Query("select SINCRONIZARWEB from config;");
  // An empty table and a NULL column both come back as an empty string.
  return result.Eof() ? std::string() : result.AsString("SINCRONIZARWEB");
}

void MarkSincronizarWeb(Connection& conn, bool pending) {
  conn.Execute(pending ? "update config set SINCRONIZARWEB='S';"
                       : "update config set SINCRONIZARWEB='N';");
}

CompanyData ReadCompany(Connection& conn) {
  CompanyData company;
  Result result = conn.Query("SELECT * from config;");
  // With no row, every field of the returned CompanyData stays empty.
  if (result.Eof()) return company;
  company.cnpj = result.AsString("CNPJ");
  company.empresa = result.AsString("EMPRESA");
  company.razaoSocial = result.AsString("RAZAOSOCIAL");
  return company;
}

}  // namespace syncora::store
