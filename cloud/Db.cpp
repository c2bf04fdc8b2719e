#include "cloud/Db.h"

#include <mysql.h>

#include <cstdio>
#include <mutex>

namespace syncora::cloud {
namespace {

// mysql_library_init is not thread-safe; the first connection may be opened
// by any request thread, so it runs once under a guard.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// LOAD DATA LOCAL INFILE has the client library send the server a file of
// this host that the statement names: any file the service can read (its
// clients file, TLS key, another client's uploaded archive, /proc). The
// capability is off on every connection, and should a server ask anyway,
// these handlers refuse to open anything.
int RefuseLocalFile(void** ptr, const char*, void*) {
  *ptr = nullptr;
  return 1;
}
int ReadNoLocalFile(void*, char*, unsigned int) {
  return -1;
}
void EndNoLocalFile(void*) {}
int LocalFileRefused(void*, char* message, unsigned int size) {
  std::snprintf(message, size, "LOAD DATA LOCAL is disabled on this service");
  return 2068;  // CR_LOAD_DATA_LOCAL_INFILE_REJECTED
}

}  // namespace

DbConnection::DbConnection(const DbParams& p, const std::string& charset) {
  InitLibrary();
  mysql_ = mysql_init(nullptr);
  if (!mysql_) throw DbError(2008, "HY000", "out of memory");
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, charset.c_str());
  unsigned timeout = 10;
  mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  unsigned localInfile = 0;
  mysql_optionsv(mysql_, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  mysql_set_local_infile_handler(mysql_, RefuseLocalFile, ReadNoLocalFile, EndNoLocalFile,
                                 LocalFileRefused, nullptr);
  if (p.socket.empty() && p.host != "localhost") {
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &proto);
  }
  if (!mysql_real_connect(mysql_, p.host.c_str(), p.user.c_str(), p.password.c_str(), nullptr,
                          p.port, p.socket.empty() ? nullptr : p.socket.c_str(), 0)) {
    DbError e(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
    mysql_close(mysql_);
    mysql_ = nullptr;
    throw e;
  }
}

DbConnection::~DbConnection() {
  if (mysql_) mysql_close(mysql_);
}

void DbConnection::Fail() {
  throw DbError(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

void DbConnection::Use(const std::string& database) {
  if (mysql_select_db(mysql_, database.c_str()) != 0) Fail();
}

uint64_t DbConnection::Exec(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail();
  // Rows a statement returns (a SELECT among a client's statements, the
  // results of a CALL) are read and dropped: unread ones block the connection.
  uint64_t affected = 0;
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(mysql_))
      mysql_free_result(res);
    else if (mysql_field_count(mysql_) != 0)
      Fail();
    else
      affected += mysql_affected_rows(mysql_);
    int next = mysql_next_result(mysql_);
    if (next < 0) break;
    if (next > 0) Fail();
  }
  return affected;
}

std::vector<DbRow> DbConnection::Query(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail();
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (!res) {
    if (mysql_field_count(mysql_) != 0) Fail();
    return {};
  }
  std::vector<DbRow> rows;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    DbRow r;
    r.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i])
        r.emplace_back(std::string(row[i], lengths[i]));
      else
        r.emplace_back(std::nullopt);
    }
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return rows;
}

std::optional<std::string> DbConnection::Scalar(std::string_view sql) {
  auto rows = Query(sql);
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

unsigned long DbConnection::ThreadId() const {
  return mysql_thread_id(mysql_);
}

std::string DbConnection::Quote(std::string_view value) {
  std::string out(value.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(mysql_, out.data() + 1, value.data(), value.size());
  out.resize(n + 1);
  out += '\'';
  return out;
}

std::string QuoteName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace syncora::cloud
