#include "service/Outbox.h"

#include <QDateTime>
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/Settings.h"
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

Outbox::Outbox(store::Connection& conn) : conn_(conn), maxBytes_(AppSettings().requisitionBytes) {}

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

std::vector<Outbox::Captured> Outbox::SelectBatch(const BatchSize& batch) {
  // Rows are taken while the requisition stays within its size; the first one
  // always goes, however large. A result cut off there would still be read to
  // its end by the client library before the connection is free again, so a
  // large batch (or none) is read in pages that grow from a few rows: what is
  // read beyond the requisition is at most one page, never the backlog.
  constexpr uint64_t kFirstPage = 64, kLargestPage = 4096;
  const uint64_t wanted = batch.unlimited ? UINT64_MAX : std::stoull(batch.digits);
  std::vector<Captured> rows;
  size_t bytes = 0;
  bool full = false;
  // Reads one result; false when it ended the batch.
  const auto take = [&](const std::string& select, uint64_t limit) {
    uint64_t got = 0;
    auto result = conn_.Query(select, /*streamed=*/true);
    for (; !result.Eof(); result.Next()) {
      const std::string_view text = result.View("SQLTEXT");
      if (full || (!rows.empty() && bytes + text.size() > maxBytes_)) {
        full = true;  // the rest of the page is only read off
        continue;
      }
      bytes += text.size();
      rows.push_back({result.AsInteger("COD"), std::string(text)});
      ++got;
    }
    return !full && got == limit && rows.size() < wanted;
  };
  if (!batch.unlimited && wanted <= kFirstPage) {
    take("select COD,SQLTEXT from sqllog order by COD asc limit " + batch.digits + ";", wanted);
    return rows;
  }
  for (uint64_t page = kFirstPage;; page = std::min(page * 2, kLargestPage)) {
    const uint64_t limit = std::min<uint64_t>(page, wanted - rows.size());
    const std::string after =
        rows.empty() ? std::string() : " where COD > " + std::to_string(rows.back().cod);
    if (!take("select COD,SQLTEXT from sqllog" + after + " order by COD asc limit " +
                  std::to_string(limit) + ";",
              limit))
      return rows;
  }
}

std::vector<int64_t> Outbox::LeftBehind(int64_t first) {
  // The usual answer comes from one small lookup: no statement in sqllog is
  // as old as the newest one ever packed. Shipping packs only when nothing
  // is pending, so the newest requisition is the last one archived.
  auto last = conn_.Query(
      "select CODREQUISICAO,CODSQLLOG from detrequisicoesapiam order by COD desc limit 1;");
  if (last.Eof() || last.IsNull("CODSQLLOG") || last.AsInteger("CODSQLLOG") < first) return {};
  const int64_t requisition = last.AsInteger("CODREQUISICAO");

  std::unordered_map<int64_t, std::string> packed;  // CODSQLLOG -> its text
  int64_t low = INT64_MAX, high = INT64_MIN;
  for (auto detail =
           conn_.Query("select CODSQLLOG,SQLTEXT from detrequisicoesapiam where CODREQUISICAO=" +
                           std::to_string(requisition) + ";",
                       /*streamed=*/true);
       !detail.Eof(); detail.Next()) {
    const int64_t cod = detail.AsInteger("CODSQLLOG");
    // A code twice in one requisition is no requisition this agent stored.
    if (!packed.emplace(cod, std::string(detail.View("SQLTEXT"))).second) return {};
    low = std::min(low, cod);
    high = std::max(high, cod);
  }
  if (packed.empty()) return {};

  size_t found = 0;
  for (auto row = conn_.Query("select COD,SQLTEXT from sqllog where COD between " +
                                  std::to_string(low) + " and " + std::to_string(high) + ";",
                              /*streamed=*/true);
       !row.Eof(); row.Next()) {
    const auto it = packed.find(row.AsInteger("COD"));
    if (it == packed.end()) continue;
    if (row.View("SQLTEXT") != it->second) return {};
    ++found;
  }
  if (found != packed.size()) return {};
  std::vector<int64_t> codes;
  codes.reserve(packed.size());
  for (const auto& [cod, text] : packed) codes.push_back(cod);
  std::sort(codes.begin(), codes.end());
  return codes;
}

int64_t Outbox::StoreRequisition(const std::vector<Captured>& rows) {
  // The requisition and its details go in one transaction, and what a
  // failure leaves behind on non-transactional tables is deleted again: a
  // half-stored requisition would be shipped as if complete.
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
  try {
    std::vector<std::vector<store::ParamValue>> details;
    details.reserve(rows.size());
    for (const auto& row : rows) details.push_back({requisition, row.text, row.cod});
    conn_.ExecuteBatch(kDetailInsert, details);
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
    throw PackError(true, message);
  }
  return requisition;
}

std::optional<int32_t> Outbox::PackRequisition(const BatchSize& batch) {
  if (!batch.valid) throw std::invalid_argument("invalid batch size");
  std::vector<Captured> rows = SelectBatch(batch);
  if (rows.empty()) return std::nullopt;

  // Rows left by a run that stopped between its two steps are in a
  // requisition already: they are archived (all of them, whether the batch
  // reaches them or not), not packed a second time.
  int64_t first = rows.front().cod;
  for (const auto& row : rows) first = std::min(first, row.cod);
  const std::vector<int64_t> leftOver = LeftBehind(first);
  std::vector<Captured> fresh;
  for (auto& row : rows) {
    if (!std::binary_search(leftOver.begin(), leftOver.end(), row.cod))
      fresh.push_back(std::move(row));
  }
  if (!leftOver.empty()) store::ArquivarSqlLogCodigos(leftOver);
  if (fresh.empty()) return std::nullopt;

  StoreRequisition(fresh);
  if (afterStored_) afterStored_();
  // Exactly the rows just packed leave sqllog: a statement with a lower COD
  // that a terminal commits only now was not in the selection and stays for
  // the next run.
  std::vector<int64_t> codes;
  codes.reserve(fresh.size());
  for (const auto& row : fresh) codes.push_back(row.cod);
  store::ArquivarSqlLogCodigos(codes);
  return static_cast<int32_t>(fresh.back().cod);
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
