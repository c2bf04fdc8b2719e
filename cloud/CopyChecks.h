#pragma once
// The agent's check of the cloud copy. The agent ships, among its statements,
// checks of the form "REPLACE INTO syncora_check ... SELECT <its local count
// and checksum>, <the same computed over the copy> FROM <table> WHERE <chunk>".
// The table syncora_check lives in the client's copy and is the service's:
// it is made before a requisition that writes into it is applied, and the
// agent reads it back (GET /v1/conferencia).

#include <QJsonArray>
#include <string>
#include <vector>

#include "cloud/Db.h"

namespace syncora::cloud {

inline constexpr const char* kCheckTable = "syncora_check";

// Some statement of the requisition writes into syncora_check.
bool WritesCheckResults(const std::vector<std::string>& statements);
// Makes syncora_check in the connection's current database if it is missing.
void EnsureCheckTable(DbConnection& conn);
// Every row of syncora_check of the connection's current database as JSON
// objects (numbers as text); an empty list when the table does not exist.
QJsonArray ReadCheckResults(DbConnection& conn);

}  // namespace syncora::cloud
