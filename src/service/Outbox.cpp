#include "service/Outbox.h"

#include <QDateTime>
#include <cstring>

#include "store/Archive.h"
#include "store/Connection.h"

namespace syncora::service {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t Base64Size(size_t n) {
  return (n + 2) / 3 * 4;
}

// Writes the Base64 of `in` at `out`, which has room for Base64Size bytes.
char* WriteBase64(char* out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *out++ = kBase64[v >> 18];
    *out++ = kBase64[(v >> 12) & 63];
    *out++ = kBase64[(v >> 6) & 63];
    *out++ = kBase64[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    *out++ = kBase64[v >> 18];
    *out++ = kBase64[(v >> 12) & 63];
    *out++ = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

char* Put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

constexpr std::string_view kDetailInsert =
    "insert into detrequisicoesapi (CODREQUISICAO,SQLTEXT,CODSQLLOG) values "
    "(:codrequisicao,:sqltext,:codsqllog);";

}  // namespace

BatchSize ParseBatchSize(const std::string& pacote) {
  BatchSize b;
  if (pacote.empty() || pacote == "0") {
    b.valid = b.unlimited = true;
    return b;
  }
  // Up to 18 digits always fits the server's LIMIT range.
  if (pacote.size() > 18) return b;
  for (char c : pacote)
    if (c < '0' || c > '9') return b;
  b.valid = true;
  b.digits = pacote;
  return b;
}

std::string BuildRequisitionBody(const std::vector<std::string>& statements) {
  constexpr std::string_view kStart = "{\"sqls\": [", kFirst = "{\"SQL\":\"",
                             kNext = ",{\"SQL\":\"", kClose = "\"}", kEnd = "]}";
  // The body can be hundreds of megabytes: size it exactly once.
  size_t size = kStart.size() + kEnd.size();
  for (const auto& s : statements) size += kNext.size() + Base64Size(s.size()) + kClose.size();
  if (!statements.empty()) size -= kNext.size() - kFirst.size();
  std::string body(size, '\0');
  char* out = Put(body.data(), kStart);
  bool first = true;
  for (const auto& s : statements) {
    out = Put(out, first ? kFirst : kNext);
    first = false;
    out = WriteBase64(out, s);
    out = Put(out, kClose);
  }
  Put(out, kEnd);
  return body;
}

std::optional<int64_t> Outbox::PendingRequisition() {
  auto r = conn_.Query("select COD from requisicoesapi order by COD asc;");
  if (r.Eof()) return std::nullopt;
  return r.AsInteger("COD");
}

std::optional<int32_t> Outbox::PackRequisition(const BatchSize& batch) {
  if (!batch.valid) throw std::invalid_argument("invalid batch size");
  const std::string select =
      batch.unlimited
          ? std::string("select COD,SQLTEXT from sqllog order by COD asc;")
          : "select COD,SQLTEXT from sqllog order by COD asc limit " + batch.digits + ";";

  // The selection is read whole: its rows are the detail rows of one statement.
  std::vector<std::vector<store::ParamValue>> details;
  int64_t lastCod = 0;
  {
    auto rows = conn_.Query(select, /*streamed=*/true);
    for (; !rows.Eof(); rows.Next()) {
      lastCod = rows.AsInteger("COD");
      details.push_back({int64_t{0}, std::string(rows.View("SQLTEXT")), lastCod});
    }
  }
  if (details.empty()) return std::nullopt;

  // The requisition, its details and the archive of the packed sqllog rows go
  // in one transaction, and what a failure leaves behind on non-transactional
  // tables is deleted again. A half-stored requisition would be shipped as if
  // complete, and packed statements left in sqllog (a failure or a crash
  // between packing and archiving) would be packed again and reach the service
  // twice.
  int64_t requisition = 0;
  try {
    conn_.Begin();
    conn_.Query("select * from requisicoesapi where cod=0");
    requisition = conn_.Insert(
        "insert into requisicoesapi (DATAHORA) values (:datahora);",
        {{"datahora", QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString()}});
  } catch (const std::exception& e) {
    conn_.Rollback();
    throw PackError(false, e.what());
  }
  bool archiving = false;
  try {
    for (auto& row : details) row[0] = requisition;
    conn_.ExecuteBatch(kDetailInsert, details);
    archiving = true;
    store::ArquivarSqlLog(conn_, static_cast<int32_t>(lastCod));
    conn_.Commit();
  } catch (const std::exception& e) {
    const std::string message = e.what();
    conn_.Rollback();
    try {
      conn_.Execute("delete from detrequisicoesapi where CODREQUISICAO=:cod",
                    {{"cod", requisition}});
      conn_.Execute("delete from requisicoesapi where COD=:cod", {{"cod", requisition}});
    } catch (...) {
      // The connection is gone: on transactional tables the rollback above
      // already removed everything.
    }
    if (archiving) throw store::DbError(0, message);
    throw PackError(true, message);
  }
  return static_cast<int32_t>(lastCod);
}

std::vector<std::string> Outbox::Statements(int64_t requisition) {
  std::vector<std::string> out;
  auto rows = conn_.Query("select SQLTEXT from detrequisicoesapi where CODREQUISICAO=" +
                              std::to_string(requisition) + " order by COD;",
                          /*streamed=*/true);
  for (; !rows.Eof(); rows.Next()) out.emplace_back(rows.View("SQLTEXT"));
  return out;
}

}  // namespace syncora::service
