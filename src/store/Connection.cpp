#include "store/Connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>

#include "platform/Settings.h"
#include "store/SqlText.h"

namespace syncora::store {

namespace detail {
// The streamed result a connection is still delivering. The connection and the
// Result both hold it, and whichever ends first frees the result, so a Result
// that outlives its connection never touches a closed handle.
struct OpenStream {
  MYSQL_RES* res = nullptr;
};
}  // namespace detail

namespace {

// Ceiling of one array-bound request. From 1 MiB up the rate no longer
// changes (100,000 rows of 150 bytes); larger requests only raise the peak
// memory of the client and the server.
constexpr uint64_t kMaxBatchBytes = 4ull << 20;

// mysql_init runs mysql_library_init on first use, which is not thread-safe;
// workers open connections on several threads at once.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

DbError ErrorOf(MYSQL* m) {
  return DbError(mysql_errno(m), mysql_error(m));
}
DbError ErrorOf(MYSQL_STMT* s) {
  return DbError(mysql_stmt_errno(s), mysql_stmt_error(s));
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads and frees the current result of a text, if it has rows.
void ConsumeCurrent(MYSQL* m) {
  if (MYSQL_RES* r = mysql_use_result(m)) {
    mysql_free_result(r);
  } else if (mysql_field_count(m) != 0) {
    throw ErrorOf(m);
  }
}

// Walks the results after the current one. The server stops a text at its
// first failing statement but reports that failure only when its result is
// asked for: until then a text whose second statement failed looks fine, and
// the connection stays "out of sync" for the next statement.
void DrainRest(MYSQL* m) {
  for (;;) {
    const int next = mysql_next_result(m);
    if (next < 0) return;
    if (next > 0) throw ErrorOf(m);
    ConsumeCurrent(m);
  }
}

void DrainRestQuietly(MYSQL* m) noexcept {
  try {
    DrainRest(m);
  } catch (const DbError&) {
    // Called from a destructor: the connection stays usable, the error is lost.
  }
}

// The client library opens every connection in utf8mb4 whatever the server's
// default is, and would then convert stored text on the way in and out. The
// agent must read SQLTEXT as the bytes Comandex stored, so the connection is
// switched to the server's default character set: the handshake names the
// server's default collation (server_language), whose character set comes from
// the library's own table; only when the library does not know that number is
// the server asked for @@global.character_set_server.
void AdoptServerCharset(MYSQL* m) {
  std::string name;
  if (const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(m->server_language)) {
    name = cs->csname;
  } else {
    static constexpr std::string_view kAsk = "SELECT @@global.character_set_server";
    if (mysql_real_query(m, kAsk.data(), kAsk.size()) != 0) throw ErrorOf(m);
    MYSQL_RES* r = mysql_store_result(m);
    if (!r) throw ErrorOf(m);
    MYSQL_ROW row = mysql_fetch_row(r);
    if (row && row[0]) name = row[0];
    mysql_free_result(r);
    if (name.empty()) throw DbError(CR_UNKNOWN_ERROR, "server did not name its character set");
  }
  if (name == mysql_character_set_name(m)) return;
  if (mysql_set_character_set(m, name.c_str()) != 0) throw ErrorOf(m);
}

// A statement waiting for a lock held by another session (a Comandex
// transaction left open, or the session of a program that died while the
// server still believed it connected) fails after `seconds` instead of the
// server's default (50 s for rows, a year for tables), so a stuck lock costs
// one logged failure per run, never a silent stall. A server too old to know
// one of the variables keeps its own value for it.
void BoundLockWaits(MYSQL* m, unsigned seconds) {
  if (seconds == 0) return;
  const std::string n = std::to_string(seconds);
  auto set = [m](const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) == 0) return true;
    if (mysql_errno(m) == ER_UNKNOWN_SYSTEM_VARIABLE) return false;
    throw ErrorOf(m);
  };
  if (set("SET SESSION innodb_lock_wait_timeout=" + n + ", lock_wait_timeout=" + n)) return;
  set("SET SESSION innodb_lock_wait_timeout=" + n);
  set("SET SESSION lock_wait_timeout=" + n);
}

bool BulkSupported(MYSQL* m) {
  unsigned long caps = 0;
  unsigned long extended = 0;
  if (mariadb_get_info(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) != 0) return false;
  if (mariadb_get_info(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) {
    return false;
  }
  // A MariaDB server clears CLIENT_MYSQL and announces array binding in its
  // extended capabilities; MySQL has neither.
  return (caps & CLIENT_MYSQL) == 0 &&
         (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

// Values for the named parameters of `prepared`, in placeholder order.
std::vector<const ParamValue*> ResolveParams(const PreparedText& prepared, const Params& params) {
  auto find = [&params](std::string_view name) -> Params::const_iterator {
    if (auto it = params.find(name); it != params.end()) return it;
    return std::find_if(params.begin(), params.end(),
                        [name](const auto& p) { return EqualsNoCase(p.first, name); });
  };
  std::vector<const ParamValue*> values;
  values.reserve(prepared.names.size());
  for (const std::string& name : prepared.names) {
    auto it = find(name);
    if (it == params.end()) {
      throw DbError(CR_INVALID_PARAMETER_NO, "no value for parameter :" + name);
    }
    values.push_back(&it->second);
  }
  for (const auto& param : params) {
    const std::string& name = param.first;  // clang 14 cannot capture a structured binding
    const bool used = std::any_of(prepared.names.begin(), prepared.names.end(),
                                  [&name](const std::string& n) { return EqualsNoCase(n, name); });
    if (!used) throw DbError(CR_INVALID_PARAMETER_NO, "statement has no parameter :" + name);
  }
  return values;
}

StmtPtr Prepare(MYSQL* m, std::string_view text, size_t expectedParams) {
  StmtPtr stmt(mysql_stmt_init(m));
  if (!stmt) throw ErrorOf(m);
  if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) throw ErrorOf(stmt.get());
  // A bare "?" in the text would shift every value to the wrong place.
  if (mysql_stmt_param_count(stmt.get()) != expectedParams) {
    throw DbError(CR_INVALID_PARAMETER_NO,
                  "statement has " + std::to_string(mysql_stmt_param_count(stmt.get())) +
                      " placeholders for " + std::to_string(expectedParams) + " parameters");
  }
  return stmt;
}

// The library only reads bound buffers, but its structure is not const.
void BindValue(MYSQL_BIND& bind, unsigned long& length, const ParamValue& value) {
  bind = MYSQL_BIND{};
  if (const auto* i = std::get_if<int64_t>(&value)) {
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = const_cast<int64_t*>(i);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    // Text goes in the connection's character set, byte for byte: the length
    // is explicit, so NUL and any other byte pass unchanged.
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(s->data());
    length = static_cast<unsigned long>(s->size());
    bind.buffer_length = length;
    bind.length = &length;
  } else {
    bind.buffer_type = MYSQL_TYPE_NULL;
  }
}

// Executes a prepared statement once with one row of values.
void ExecuteRow(MYSQL_STMT* stmt, const std::vector<const ParamValue*>& values) {
  std::vector<MYSQL_BIND> binds(values.size());
  std::vector<unsigned long> lengths(values.size());
  for (size_t i = 0; i < values.size(); ++i) BindValue(binds[i], lengths[i], *values[i]);
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) throw ErrorOf(stmt);
  if (mysql_stmt_execute(stmt) != 0) throw ErrorOf(stmt);
  if (mysql_stmt_field_count(stmt) > 0) {
    if (mysql_stmt_store_result(stmt) != 0) throw ErrorOf(stmt);
    mysql_stmt_free_result(stmt);
  }
}

// One column of an array-bound batch, laid out as the library reads it:
// parallel arrays indexed by row.
struct BatchColumn {
  enum_field_types type = MYSQL_TYPE_STRING;
  std::vector<int64_t> ints;             // MYSQL_TYPE_LONGLONG
  std::vector<char*> texts;              // MYSQL_TYPE_STRING
  std::vector<unsigned long> lengths;    // MYSQL_TYPE_STRING
  std::vector<char> indicators;          // STMT_INDICATOR_NONE or _NULL
  std::vector<std::string> spelledInts;  // integers of a column that also holds text
};

BatchColumn MakeColumn(const std::vector<std::vector<ParamValue>>& rows, size_t c) {
  BatchColumn col;
  size_t texts = 0;
  size_t ints = 0;
  for (const auto& row : rows) {
    if (std::holds_alternative<std::string>(row[c])) ++texts;
    if (std::holds_alternative<int64_t>(row[c])) ++ints;
  }
  const size_t n = rows.size();
  col.indicators.assign(n, STMT_INDICATOR_NONE);
  if (texts == 0 && ints > 0) {
    col.type = MYSQL_TYPE_LONGLONG;
    col.ints.assign(n, 0);
    for (size_t r = 0; r < n; ++r) {
      if (const auto* i = std::get_if<int64_t>(&rows[r][c])) {
        col.ints[r] = *i;
      } else {
        col.indicators[r] = STMT_INDICATOR_NULL;
      }
    }
    return col;
  }
  // One type per column: integers mixed with text go as their decimal text,
  // which the server converts back as it would for a literal.
  col.texts.assign(n, nullptr);
  col.lengths.assign(n, 0);
  col.spelledInts.reserve(ints);  // no reallocation: texts point into it
  for (size_t r = 0; r < n; ++r) {
    const ParamValue& v = rows[r][c];
    if (const auto* s = std::get_if<std::string>(&v)) {
      col.texts[r] = const_cast<char*>(s->data());
      col.lengths[r] = static_cast<unsigned long>(s->size());
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      col.spelledInts.push_back(std::to_string(*i));
      col.texts[r] = col.spelledInts.back().data();
      col.lengths[r] = static_cast<unsigned long>(col.spelledInts.back().size());
    } else {
      col.indicators[r] = STMT_INDICATOR_NULL;
    }
  }
  return col;
}

// Upper bound of the bytes one row adds to an array-bound request: per value
// an indicator byte, and the value (text behind a length of up to 9 bytes).
uint64_t RowBytes(const std::vector<BatchColumn>& cols, size_t r) {
  uint64_t bytes = 0;
  for (const BatchColumn& col : cols) {
    bytes += 1 + (col.type == MYSQL_TYPE_LONGLONG ? 8 : 9 + uint64_t{col.lengths[r]});
  }
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------

ConnectionParams ConnectionParams::FromSettings() {
  const Settings& s = AppSettings();
  ConnectionParams p;
  if (!s.dbHost.empty()) p.host = s.dbHost;
  p.port = s.dbPort;
  p.socket = s.dbSocket;
  p.lockWaitSeconds = static_cast<unsigned>(s.dbLockWait.count());
  return p;
}

// ---------------------------------------------------------------------------

Result::Result(MYSQL* conn, MYSQL_RES* res, bool streamed,
               std::shared_ptr<detail::OpenStream> stream)
    : conn_(conn), res_(res), streamed_(streamed), stream_(std::move(stream)) {
  if (!res_) return;
  const unsigned count = mysql_num_fields(res_);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res_);
  names_.reserve(count);
  for (unsigned i = 0; i < count; ++i) names_.emplace_back(fields[i].name, fields[i].name_length);
  eof_ = false;
  try {
    Fetch();
  } catch (...) {
    Release();
    throw;
  }
}

Result::~Result() {
  Release();
}

Result::Result(Result&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      res_(std::exchange(other.res_, nullptr)),
      streamed_(other.streamed_),
      eof_(std::exchange(other.eof_, true)),
      row_(std::exchange(other.row_, nullptr)),
      lengths_(std::exchange(other.lengths_, nullptr)),
      names_(std::move(other.names_)),
      stream_(std::move(other.stream_)) {}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    Release();
    conn_ = std::exchange(other.conn_, nullptr);
    res_ = std::exchange(other.res_, nullptr);
    streamed_ = other.streamed_;
    eof_ = std::exchange(other.eof_, true);
    row_ = std::exchange(other.row_, nullptr);
    lengths_ = std::exchange(other.lengths_, nullptr);
    names_ = std::move(other.names_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

void Result::Release() noexcept {
  if (res_) {
    if (!streamed_) {
      mysql_free_result(res_);
    } else if (stream_ && stream_->res == res_) {
      // Still on an open connection: skip the rows not read and any further
      // results, so the connection takes the next statement.
      mysql_free_result(res_);
      stream_->res = nullptr;
      DrainRestQuietly(conn_);
    }
  }
  res_ = nullptr;
  row_ = nullptr;
  lengths_ = nullptr;
  eof_ = true;
  stream_.reset();
}

void Result::RequireOpenStream() const {
  if (streamed_ && (!stream_ || stream_->res != res_)) {
    throw DbError(CR_SERVER_LOST, "the connection of this result was closed");
  }
}

void Result::Fetch() {
  RequireOpenStream();
  row_ = mysql_fetch_row(res_);
  if (row_) {
    lengths_ = mysql_fetch_lengths(res_);
    return;
  }
  eof_ = true;
  lengths_ = nullptr;
  if (!streamed_) return;
  // A streamed fetch returns no row both at the end and when the stream broke.
  const unsigned code = mysql_errno(conn_);
  const std::string message = mysql_error(conn_);
  mysql_free_result(res_);
  stream_->res = nullptr;
  res_ = nullptr;
  if (code != 0) throw DbError(code, message);
  DrainRest(conn_);
}

void Result::Next() {
  if (eof_) return;
  Fetch();
}

size_t Result::Index(std::string_view field) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (EqualsNoCase(names_[i], field)) return i;
  }
  throw DbError(CR_UNKNOWN_ERROR, "no field named " + std::string(field));
}

std::string_view Result::View(size_t index) const {
  if (eof_ || !row_) throw DbError(CR_NO_DATA, "no current row");
  RequireOpenStream();
  if (index >= names_.size()) {
    throw DbError(CR_UNKNOWN_ERROR, "no field number " + std::to_string(index));
  }
  if (!row_[index]) return {};
  return {row_[index], lengths_[index]};
}

std::string_view Result::View(std::string_view field) const {
  return View(Index(field));
}

std::string Result::AsString(std::string_view field) const {
  return std::string(View(field));
}

bool Result::IsNull(std::string_view field) const {
  return IsNull(Index(field));
}

bool Result::IsNull(size_t index) const {
  (void)View(index);  // same checks as a read
  return row_[index] == nullptr;
}

int64_t Result::AsInteger(std::string_view field) const {
  const std::string_view text = View(field);
  if (IsNull(field)) return 0;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw DbError(CR_UNKNOWN_ERROR,
                  "field " + std::string(field) + " is not an integer: " + std::string(text));
  }
  return value;
}

// ---------------------------------------------------------------------------

Connection::Connection(ConnectionParams params) : params_(std::move(params)) {}

Connection::~Connection() {
  Close();
}

void Connection::Connect() {
  if (mysql_) return;
  InitLibraryOnce();
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw DbError(CR_OUT_OF_MEMORY, "MySQL client ran out of memory");
  // With host "localhost" the library talks over a local socket: the given one,
  // or its compiled-in default when none is given. Any other host is TCP.
  const char* socket =
      params_.host == "localhost" && !params_.socket.empty() ? params_.socket.c_str() : nullptr;
  // Any account plugin of MySQL 8 or MariaDB logs in without an option: for
  // caching_sha2_password over TCP without TLS the library fetches the
  // server's RSA key by itself (unauthenticated; the server is on this
  // machine). See "Database servers and logins" in README.md.
  if (!mysql_real_connect(m, params_.host.c_str(), params_.user.c_str(), params_.password.c_str(),
                          params_.database.c_str(), params_.port, socket,
                          CLIENT_MULTI_STATEMENTS)) {
    DbError error = ErrorOf(m);
    mysql_close(m);
    throw error;
  }
  try {
    AdoptServerCharset(m);
    BoundLockWaits(m, params_.lockWaitSeconds);
  } catch (...) {
    mysql_close(m);
    throw;
  }
  mysql_ = m;
}

bool Connection::Connected() const {
  return mysql_ != nullptr;
}

void Connection::Reconnect() {
  Close();
  Connect();
}

void Connection::Close() noexcept {
  if (stream_) {
    if (stream_->res) mysql_free_result(stream_->res);
    stream_->res = nullptr;
    stream_.reset();
  }
  if (mysql_) mysql_close(mysql_);
  mysql_ = nullptr;
  maxPacket_ = 0;
}

st_mysql* Connection::Handle() {
  Connect();
  return mysql_;
}

std::string Connection::CharacterSetName() {
  const char* name = mysql_character_set_name(Handle());
  return name ? name : "";
}

std::string Connection::ServerVersion() {
  const char* version = mysql_get_server_info(Handle());
  return version ? version : "";
}

MYSQL* Connection::Ready() {
  // Refused here rather than by the library: its "out of sync" error would
  // stay on the handle and be taken for a broken stream at the stream's end.
  if (stream_ && stream_->res) {
    throw DbError(CR_COMMANDS_OUT_OF_SYNC,
                  "a streamed result is still open on this connection; read or drop it first");
  }
  return Handle();
}

void Connection::ThrowLast() {
  throw ErrorOf(mysql_);
}

void Connection::RunText(std::string_view sql) {
  MYSQL* m = Ready();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) ThrowLast();
  ConsumeCurrent(m);
  DrainRest(m);
}

void Connection::Execute(std::string_view sql) {
  RunText(sql);
}

int64_t Connection::RunPrepared(std::string_view sql, const Params& params) {
  const PreparedText prepared = ToPreparedText(sql);
  if (prepared.names.empty()) {
    if (!params.empty()) {
      throw DbError(CR_INVALID_PARAMETER_NO,
                    "statement has no parameter :" + params.begin()->first);
    }
    RunText(sql);
    return static_cast<int64_t>(mysql_insert_id(mysql_));
  }
  const std::vector<const ParamValue*> values = ResolveParams(prepared, params);
  StmtPtr stmt = Prepare(Ready(), prepared.text, values.size());
  ExecuteRow(stmt.get(), values);
  return static_cast<int64_t>(mysql_stmt_insert_id(stmt.get()));
}

void Connection::Execute(std::string_view sql, const Params& params) {
  RunPrepared(sql, params);
}

int64_t Connection::Insert(std::string_view sql, const Params& params) {
  return RunPrepared(sql, params);
}

unsigned long Connection::MaxPacket() {
  if (maxPacket_ == 0) {
    Result r = Query("SELECT @@max_allowed_packet");
    maxPacket_ =
        static_cast<unsigned long>(std::max<int64_t>(r.AsInteger("@@max_allowed_packet"), 1024));
  }
  return maxPacket_;
}

void Connection::ExecuteBatch(std::string_view sql,
                              const std::vector<std::vector<ParamValue>>& rows) {
  const PreparedText prepared = ToPreparedText(sql);
  const size_t cols = prepared.names.size();
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != cols) {
      throw DbError(CR_INVALID_PARAMETER_NO, "row " + std::to_string(r) + " has " +
                                                 std::to_string(rows[r].size()) + " values for " +
                                                 std::to_string(cols) + " parameters");
    }
  }
  if (rows.empty()) return;
  if (cols == 0) {
    for (size_t r = 0; r < rows.size(); ++r) RunText(sql);
    return;
  }

  MYSQL* m = Ready();
  StmtPtr stmt = Prepare(m, prepared.text, cols);

  if (!BulkSupported(m)) {
    std::vector<const ParamValue*> values(cols);
    for (const auto& row : rows) {
      for (size_t c = 0; c < cols; ++c) values[c] = &row[c];
      ExecuteRow(stmt.get(), values);
    }
    return;
  }

  std::vector<BatchColumn> columns;
  columns.reserve(cols);
  for (size_t c = 0; c < cols; ++c) columns.push_back(MakeColumn(rows, c));

  // Half the server's packet limit leaves room for the request's own header
  // and for the estimate; a row larger than that still goes alone.
  const uint64_t budget = std::min<uint64_t>(kMaxBatchBytes, MaxPacket() / 2);
  std::vector<MYSQL_BIND> binds(cols);
  size_t start = 0;
  while (start < rows.size()) {
    size_t count = 0;
    uint64_t bytes = 0;
    while (start + count < rows.size()) {
      const uint64_t add = RowBytes(columns, start + count);
      if (count > 0 && bytes + add > budget) break;
      bytes += add;
      ++count;
    }
    for (size_t c = 0; c < cols; ++c) {
      BatchColumn& col = columns[c];
      MYSQL_BIND& b = binds[c];
      b = MYSQL_BIND{};
      b.buffer_type = col.type;
      b.u.indicator = col.indicators.data() + start;
      if (col.type == MYSQL_TYPE_LONGLONG) {
        b.buffer = col.ints.data() + start;
      } else {
        b.buffer = col.texts.data() + start;
        b.length = col.lengths.data() + start;
      }
    }
    unsigned int arraySize = static_cast<unsigned int>(count);
    if (mysql_stmt_attr_set(stmt.get(), STMT_ATTR_ARRAY_SIZE, &arraySize) != 0 ||
        mysql_stmt_bind_param(stmt.get(), binds.data()) != 0 ||
        mysql_stmt_execute(stmt.get()) != 0) {
      throw ErrorOf(stmt.get());
    }
    start += count;
  }
}

Result Connection::Query(std::string_view sql, bool streamed) {
  // Query texts are built from values such as the batch size of the service's
  // configuration answer; a text that smuggles in a second statement must not
  // run on a connection that accepts several per request.
  if (HoldsSeveralStatements(sql)) {
    throw DbError(CR_UNKNOWN_ERROR, "a query takes one statement: " + std::string(sql));
  }
  MYSQL* m = Ready();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) ThrowLast();
  MYSQL_RES* res = streamed ? mysql_use_result(m) : mysql_store_result(m);
  if (!res) {
    if (mysql_field_count(m) != 0) ThrowLast();
    DrainRest(m);
    return Result(m, nullptr, false);
  }
  if (streamed) {
    stream_ = std::make_shared<detail::OpenStream>();
    stream_->res = res;
    return Result(m, res, true, stream_);
  }
  Result result(m, res, false);
  DrainRest(m);
  return result;
}

void Connection::Begin() {
  RunText("START TRANSACTION");
}

void Connection::Commit() {
  MYSQL* m = Ready();
  if (mysql_commit(m) != 0) ThrowLast();
}

void Connection::Rollback() noexcept {
  if (mysql_ && !(stream_ && stream_->res)) mysql_rollback(mysql_);
}

}  // namespace syncora::store
