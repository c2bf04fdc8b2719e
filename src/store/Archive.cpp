#include "store/Archive.h"

#include <optional>
#include <string>

#include "store/Connection.h"

namespace syncora::store {
namespace {

// Runs the copy and the delete as one text on a fresh connection. The server
// stops at the first failing statement, so a failed copy never deletes. The
// connection is released before the error travels on to the caller.
void RunArchiveBatch(const std::string& batch) {
  std::optional<DbError> failure;
  {
    Connection connection;
    try {
      connection.Execute(batch);
    } catch (const DbError& e) {
      failure = e;
    }
  }
  if (failure) throw *failure;
}

std::string SqlLogBatch(int32_t n) {
  const std::string bound = std::to_string(n);
  return "INSERT IGNORE INTO sqllogam (SELECT * FROM sqllog WHERE cod <= " + bound +
         ");\nDELETE FROM sqllog WHERE cod <= " + bound + ";";
}

}  // namespace

void ArquivarSqlLog(int32_t n) {
  RunArchiveBatch(SqlLogBatch(n));
}

void ArquivarDetRequisicoes() {
  RunArchiveBatch(
      "INSERT IGNORE INTO detrequisicoesapiam (SELECT * FROM detrequisicoesapi);\n"
      "DELETE FROM detrequisicoesapi;");
}

void ArquivarRequisicoes() {
  RunArchiveBatch(
      "INSERT IGNORE INTO requisicoesapiam (SELECT * FROM requisicoesapi);\n"
      "DELETE FROM requisicoesapi;");
}

void ArquivarSqlLogCodigos(const std::vector<long long>& codes) {
  // Runs of consecutive codes as ranges, a few hundred ranges per batch.
  constexpr size_t kRangesPerBatch = 500;
  std::string where;
  size_t ranges = 0;
  auto flush = [&] {
    if (where.empty()) return;
    RunArchiveBatch("INSERT IGNORE INTO sqllogam (SELECT * FROM sqllog WHERE " + where +
                    ");\nDELETE FROM sqllog WHERE " + where + ";");
    where.clear();
    ranges = 0;
  };
  for (size_t i = 0; i < codes.size();) {
    size_t j = i;
    while (j + 1 < codes.size() && codes[j + 1] == codes[j] + 1) ++j;
    if (!where.empty()) where += " OR ";
    where += "cod BETWEEN " + std::to_string(codes[i]) + " AND " + std::to_string(codes[j]);
    i = j + 1;
    if (++ranges == kRangesPerBatch) flush();
  }
  flush();
}

}  // namespace syncora::store
