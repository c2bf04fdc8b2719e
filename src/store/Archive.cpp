#include "store/Archive.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "store/Connection.h"

namespace syncora::store {
namespace {

// Codes per IN list. MariaDB turns a list of 1,000 values or more
// (in_predicate_conversion_threshold) into a derived table it joins with,
// which scans the source and locks what it scans; shorter lists are point
// lookups.
constexpr size_t kCodesPerList = 500;
// One text carries pairs up to about this size, well under any server's
// max_allowed_packet.
constexpr size_t kTextBytes = 1 << 20;

// Runs `work` on a fresh connection; the connection is released before a
// database error travels on to the caller.
template <typename Work>
void OnFreshConnection(Work&& work) {
  std::optional<DbError> failure;
  {
    Connection connection;
    try {
      work(connection);
    } catch (const DbError& e) {
      failure = e;
    }
  }
  if (failure) throw *failure;
}

// Copy-then-delete pairs for the rows of `source` whose `column` is one of
// `codes`, sent in as few texts as the size allows. The server stops a text at
// its first failing statement, so a failed copy never deletes.
void MoveExactly(Connection& conn, std::string_view archive, std::string_view source,
                 std::string_view column, std::vector<int64_t> codes) {
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  std::string text;
  for (size_t i = 0; i < codes.size(); i += kCodesPerList) {
    const size_t end = std::min(codes.size(), i + kCodesPerList);
    std::string where = std::string(column) + " IN (";
    for (size_t j = i; j < end; ++j) {
      if (j > i) where += ',';
      where += std::to_string(codes[j]);
    }
    where += ')';
    text += "INSERT IGNORE INTO " + std::string(archive) + " (SELECT * FROM " +
            std::string(source) + " WHERE " + where + ");\nDELETE FROM " + std::string(source) +
            " WHERE " + where + ";\n";
    if (text.size() >= kTextBytes) {
      conn.Execute(text);
      text.clear();
    }
  }
  if (!text.empty()) conn.Execute(text);
}

// The values of one integer column, by a plain (non-locking) read: the rows
// committed at this moment.
std::vector<int64_t> Committed(Connection& conn, const std::string& query) {
  std::vector<int64_t> codes;
  for (auto r = conn.Query(query, /*streamed=*/true); !r.Eof(); r.Next())
    if (!r.IsNull("C")) codes.push_back(r.AsInteger("C"));
  return codes;
}

}  // namespace

void ArquivarSqlLog(int32_t n) {
  OnFreshConnection([n](Connection& conn) {
    MoveExactly(conn, "sqllogam", "sqllog", "cod",
                Committed(conn, "SELECT COD AS C FROM sqllog WHERE cod <= " + std::to_string(n) +
                                    " ORDER BY COD"));
  });
}

void ArquivarSqlLogCodigos(const std::vector<int64_t>& codes) {
  if (codes.empty()) return;
  OnFreshConnection(
      [&codes](Connection& conn) { MoveExactly(conn, "sqllogam", "sqllog", "cod", codes); });
}

void ArquivarDetRequisicoes() {
  OnFreshConnection([](Connection& conn) {
    MoveExactly(conn, "detrequisicoesapiam", "detrequisicoesapi", "COD",
                Committed(conn, "SELECT COD AS C FROM detrequisicoesapi"));
  });
}

void ArquivarRequisicoes() {
  OnFreshConnection([](Connection& conn) {
    MoveExactly(conn, "requisicoesapiam", "requisicoesapi", "COD",
                Committed(conn, "SELECT COD AS C FROM requisicoesapi"));
  });
}

void ArquivarDetRequisicoes(const std::vector<int64_t>& requisitions) {
  if (requisitions.empty()) return;
  OnFreshConnection([&requisitions](Connection& conn) {
    MoveExactly(conn, "detrequisicoesapiam", "detrequisicoesapi", "CODREQUISICAO", requisitions);
  });
}

void ArquivarRequisicoes(const std::vector<int64_t>& requisitions) {
  if (requisitions.empty()) return;
  OnFreshConnection([&requisitions](Connection& conn) {
    MoveExactly(conn, "requisicoesapiam", "requisicoesapi", "COD", requisitions);
  });
}

}  // namespace syncora::store
