#pragma once
// A connection to the local MySQL/MariaDB server "comanda", over MariaDB
// Connector/C. One Connection is used on one thread only. Every operation but
// the long-lived BancoLocal opens a fresh Connection and drops it when done;
// the destructor releases the server connection on every path.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct st_mysql;
struct st_mysql_res;

namespace syncora::store {

// Fixed parameters of every local connection (server "localhost" at the
// default port, database "comanda", user "norvik"), or the SYNCORA_DB_*
// overrides for host, port and socket.
struct ConnectionParams {
  std::string host = "localhost";
  unsigned port = 3306;
  std::string socket;  // empty: the client library's default
  std::string database = "comanda";
  std::string user = "norvik";
  std::string password = "83069";
  // Lock waits of the session, in seconds (0: the server's own).
  unsigned lockWaitSeconds = 0;

  static ConnectionParams FromSettings();
};

// A database error; what() is the server's (or client library's) message.
class DbError : public std::runtime_error {
 public:
  DbError(unsigned code, const std::string& message) : std::runtime_error(message), code_(code) {}
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

// A value bound to a named parameter. Text is sent as raw bytes (any byte,
// NUL included); nullopt binds SQL NULL.
using ParamValue = std::variant<std::nullopt_t, int64_t, std::string>;
using Params = std::map<std::string, ParamValue, std::less<>>;

namespace detail {
struct OpenStream;
}

class RowStream;

// The rows of one query, positioned on the first row when there is one.
// Streamed rows come from the server one at a time, so memory does not grow
// with the size of the result; a buffered result holds them all and outlives
// its connection. A streamed result must be read or dropped before the next
// statement on its connection; closing the connection ends it.
// Fields are read by name (case-insensitive) as text or integer.
class Result {
 public:
  ~Result();
  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;

  bool Eof() const { return eof_; }
  void Next();  // advances; throws DbError when the stream breaks

  const std::vector<std::string>& FieldNames() const { return names_; }
  // Text of a field of the current row ("" for NULL); throws DbError when no
  // field has that name or there is no current row.
  std::string AsString(std::string_view field) const;
  std::string_view View(std::string_view field) const;  // valid until Next()
  std::string_view View(size_t index) const;
  bool IsNull(std::string_view field) const;
  bool IsNull(size_t index) const;
  // Integer value of a field (0 for NULL); throws DbError when it is not an
  // integer.
  int64_t AsInteger(std::string_view field) const;

 private:
  friend class Connection;
  friend class RowStream;
  Result(st_mysql* conn, st_mysql_res* res, bool streamed,
         std::shared_ptr<detail::OpenStream> stream = nullptr);
  size_t Index(std::string_view field) const;
  // Throws DbError when the connection of a streamed result was closed.
  void RequireOpenStream() const;
  void Fetch();
  void Release() noexcept;

  st_mysql* conn_ = nullptr;
  st_mysql_res* res_ = nullptr;
  bool streamed_ = false;
  bool eof_ = true;
  char** row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  std::vector<std::string> names_;
  std::shared_ptr<detail::OpenStream> stream_;  // shared with the connection while streaming
};

class Connection {
 public:
  explicit Connection(ConnectionParams params = ConnectionParams::FromSettings());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects now (the long-lived BancoLocal does this at start). Every other
  // call connects on first use. Throws DbError.
  void Connect();
  bool Connected() const;
  // Drops the server connection and opens a new one.
  void Reconnect();
  // Drops the server connection (the next statement connects again).
  void Close() noexcept;

  // Executes a text of one or more statements in one request. Every result is
  // checked: the first failing statement stops the text and raises DbError.
  void Execute(std::string_view sql);

  // Executes one statement whose parameters are written ":name"; the values
  // are bound by the server protocol, never pasted into the text. Names match
  // case-insensitively; a parameter without a value, or a value without a
  // parameter, raises DbError. Without any parameter this is Execute(sql).
  void Execute(std::string_view sql, const Params& params);

  // Executes one parameterised statement once per row of `rows`, in one round
  // trip where the server allows it (array binding). Each row holds one value
  // per parameter, in the order the parameters appear in `sql`. Rows go out in
  // chunks that fit the server's packet limit; a server without array binding
  // gets one execution per row. Not atomic by itself: a failure leaves the
  // rows of earlier chunks unless the caller runs it in a transaction.
  void ExecuteBatch(std::string_view sql, const std::vector<std::vector<ParamValue>>& rows);

  // Executes an INSERT and returns the key the server gave the new row (for a
  // multi-row insert, the first one; 0 when no key was generated).
  int64_t Insert(std::string_view sql, const Params& params = {});

  // Runs a query. `streamed` reads rows from the server one at a time (the
  // connection is busy until the result is dropped); otherwise the whole
  // result is buffered. A statement without a result set gives an empty one.
  // The text holds one statement (a final ';' is allowed): a second one is
  // refused with DbError before anything is sent.
  Result Query(std::string_view sql, bool streamed = false);

  // Transactions (meaningful on transactional tables only).
  void Begin();
  void Commit();
  void Rollback() noexcept;

  // The character set the connection reads and writes text in (the server's
  // default, see Connect; "SET NAMES" changes it), as the client library names
  // it: "latin1", "utf8mb4"... Connects first.
  std::string CharacterSetName();
  // The server's version text, e.g. "10.11.6-MariaDB-0+deb12u1". Connects first.
  std::string ServerVersion();
  // What it connects with: another session of the same account and server.
  const ConnectionParams& Parameters() const { return params_; }

 private:
  void ThrowLast();
  st_mysql* Handle();  // connects first
  st_mysql* Ready();   // connected, and no streamed result pending
  void RunText(std::string_view sql);
  int64_t RunPrepared(std::string_view sql, const Params& params);
  unsigned long MaxPacket();

  ConnectionParams params_;
  st_mysql* mysql_ = nullptr;
  std::shared_ptr<detail::OpenStream> stream_;
  unsigned long maxPacket_ = 0;  // server's max_allowed_packet, read on first batch
};

}  // namespace syncora::store
