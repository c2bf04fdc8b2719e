#pragma once
// Splits an SQL script (a dump) into statements while it streams in, so that a
// script of any size is replayed without holding it in memory. It knows the
// parts of the syntax where a delimiter does not end a statement: quoted
// strings and names, comments, and the client command DELIMITER. Comments stay
// in the statement text (the server reads "/*!...*/" ones); a piece made only
// of blanks and plain comments is not a statement.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace syncora::cloud {

class SqlScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqlScriptSplitter {
 public:
  using Emit = std::function<void(std::string&&)>;

  explicit SqlScriptSplitter(size_t maxStatement = size_t(1) << 30) : max_(maxStatement) {}

  // Throws SqlScriptError when a statement outgrows the limit.
  void Feed(std::string_view chunk, const Emit& emit);
  // End of the script: a last statement without delimiter is emitted; an
  // unterminated string throws.
  void Finish(const Emit& emit);

 private:
  enum class State { Normal, Single, Double, Back, LineComment, BlockComment };
  void Scan(const Emit& emit, bool final);
  bool AtDelimiterCommand(bool final, bool& wait);

  std::string buf_;
  size_t start_ = 0;  // first byte of the current statement in buf_
  size_t pos_ = 0;    // next byte to look at
  State state_ = State::Normal;
  bool content_ = false;
  std::string delimiter_ = ";";
  size_t max_;
};

}  // namespace syncora::cloud
