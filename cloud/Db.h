#pragma once
// A connection to the cloud MariaDB server over Connector/C. One connection
// serves one request or one job on one thread and is closed by its destructor.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;

namespace syncora::cloud {

struct DbParams {
  std::string host = "localhost";
  unsigned port = 3306;
  std::string socket;  // empty with host "localhost": the library's default socket
  std::string user = "norvik";
  std::string password = "83069";
};

// A server or client-library error. Text() has the form the agent shows,
// "#" + SQLSTATE + message (for example "#42000Unknown database 'x'").
class DbError : public std::runtime_error {
 public:
  DbError(unsigned code, std::string sqlstate, const std::string& message)
      : std::runtime_error(message), code_(code), sqlstate_(std::move(sqlstate)) {}
  unsigned Code() const { return code_; }
  const std::string& SqlState() const { return sqlstate_; }
  std::string Text() const { return "#" + sqlstate_ + what(); }

 private:
  unsigned code_;
  std::string sqlstate_;
};

using DbRow = std::vector<std::optional<std::string>>;

class DbConnection {
 public:
  // charset: the connection's character set; statements are sent and results
  // read as raw bytes in it. One text is one statement: a text holding several
  // fails with a syntax error.
  DbConnection(const DbParams& params, const std::string& charset);
  ~DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  void Use(const std::string& database);
  // Runs the statement and reads any result it produces; throws its error.
  // Returns the number of rows it changed.
  uint64_t Exec(std::string_view sql);
  std::vector<DbRow> Query(std::string_view sql);
  std::optional<std::string> Scalar(std::string_view sql);
  // The server's id of this connection (what KILL QUERY names).
  unsigned long ThreadId() const;
  // The value as an SQL string literal for this connection's character set.
  std::string Quote(std::string_view value);

 private:
  [[noreturn]] void Fail();
  st_mysql* mysql_ = nullptr;
};

// A database or table name as a quoted identifier.
std::string QuoteName(std::string_view name);

// Server error codes the service reacts to.
constexpr unsigned kErUnknownDatabase = 1049;
constexpr unsigned kErEmptyQuery = 1065;
constexpr unsigned kErQueryInterrupted = 1317;
constexpr unsigned kErStatementTimeout = 1969;

}  // namespace syncora::cloud
