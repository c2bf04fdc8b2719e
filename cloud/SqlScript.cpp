#include "cloud/SqlScript.h"

#include <strings.h>

#include <cctype>

namespace syncora::cloud {
namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

// For example, with start_ at 600 and a 1000-byte buffer, 600 bytes are erased and pos_ moves down
// by 600. The condition keeps the cost of erasing proportional to the bytes already consumed.
void SqlScriptSplitter::Feed(std::string_view chunk, const Emit& emit) {
  // Compact once the consumed part dominates, so appends stay amortised.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    pos_ -= start_;
    start_ = 0;
  }
  buf_.append(chunk);
  Scan(emit, false);
  // The check runs after the scan, so statements already emitted from this chunk do not count.
  // Only the unfinished remainder from start_ is measured.
  if (buf_.size() - start_ > max_)
    throw SqlScriptError("a statement of the script is larger than " + std::to_string(max_) +
                         " bytes");
}

void SqlScriptSplitter::Finish(const Emit& emit) {
  Scan(emit, true);
  // Ending inside a comment is allowed, and the remaining text is still emitted when it has
  // content.
  if (state_ == State::Single || state_ == State::Double || state_ == State::Back)
    throw SqlScriptError("the script ends inside a quoted string or name");
  if (content_) {
    std::string stmt = buf_.substr(start_);
    emit(std::move(stmt));
  }
  buf_.clear();
  start_ = pos_ = 0;
  content_ = false;
  state_ = State::Normal;
}

// "DELIMITER xx" on a line of its own, where a statement would begin. It is a
// command of the mysql client, not SQL: it changes the delimiter and is dropped.
bool SqlScriptSplitter::AtDelimiterCommand(bool final, bool& wait) {
  static constexpr std::string_view kWord = "delimiter";
  wait = false;
  // The word plus one following byte must be present. Otherwise the splitter waits for more input,
  // or, when final, treats the text as not being the command.
  if (buf_.size() - pos_ < kWord.size() + 1) {
    wait = !final;
    return false;
  }
  if (strncasecmp(buf_.data() + pos_, kWord.data(), kWord.size()) != 0) return false;
  char after = buf_[pos_ + kWord.size()];
  // "delimiter;" or "DELIMITERx" is ordinary text.
  if (after != ' ' && after != '\t') return false;
  size_t eol = buf_.find('\n', pos_);
  if (eol == std::string::npos) {
    if (!final) {
      wait = true;
      return false;
    }
    eol = buf_.size();
  }
  // For example, "DELIMITER $$\n" sets delimiter_ to "$$" and moves start_ and pos_ past the
  // newline, so the line never reaches any statement.
  std::string_view rest(buf_.data() + pos_ + kWord.size(), eol - pos_ - kWord.size());
  while (!rest.empty() && Blank(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !Blank(rest[end])) ++end;
  if (end == 0) throw SqlScriptError("DELIMITER without a delimiter");
  delimiter_ = std::string(rest.substr(0, end));
  start_ = pos_ = std::min(eol + 1, buf_.size());
  return true;
}

void SqlScriptSplitter::Scan(const Emit& emit, bool final) {
  const size_t n = buf_.size();
  while (pos_ < n) {
    char c = buf_[pos_];
    switch (state_) {
      case State::Normal: {
        // The command only counts before any content of the current piece, so "SELECT delimiter
        // ..." is not taken for it. Only 'd' or 'D' triggers the check.
        if (!content_ && (c == 'd' || c == 'D')) {
          bool wait = false;
          if (AtDelimiterCommand(final, wait)) continue;
          if (wait) return;
        }
        const std::string& d = delimiter_;
        if (c == d[0]) {
          // With "$$" as the delimiter, a buffer ending in a single "$" waits for the next chunk
          // instead of treating that "$" as text.
          if (n - pos_ < d.size() && !final && buf_.compare(pos_, n - pos_, d, 0, n - pos_) == 0)
            return;  // may be a delimiter cut by the chunk boundary
          if (buf_.compare(pos_, d.size(), d) == 0) {
            // A piece without content, such as the gap in ";;" or a piece made only of a comment,
            // is dropped. start_ moves past the delimiter either way.
            if (content_) emit(buf_.substr(start_, pos_ - start_));
            pos_ += d.size();
            start_ = pos_;
            content_ = false;
            continue;
          }
        }
        if (c == '\'')
          state_ = State::Single, content_ = true;
        else if (c == '"')
          state_ = State::Double, content_ = true;
        else if (c == '`')
          state_ = State::Back, content_ = true;
        else if (c == '#')
          state_ = State::LineComment;
        else if (c == '-' || c == '/') {
          // Two or three bytes decide: "-- ", "/*", "/*!" and "/*M!".
          size_t need = c == '-' ? 3 : 4;
          if (n - pos_ < need && !final) return;
          auto at = [&](size_t k) { return pos_ + k < n ? buf_[pos_ + k] : '\0'; };
          if (c == '-' && at(1) == '-' &&
              (pos_ + 2 >= n || Blank(at(2)) || std::iscntrl(static_cast<unsigned char>(at(2))))) {
            state_ = State::LineComment;
            pos_ += 2;
            continue;
          }
          if (c == '/' && at(1) == '*') {
            if (at(2) == '!' || (at(2) == 'M' && at(3) == '!')) content_ = true;
            state_ = State::BlockComment;
            pos_ += 2;
            continue;
          }
          // A '-' or '/' that opens no comment is ordinary text, such as an operator.
          content_ = true;
        } else if (!Blank(c)) {
          content_ = true;
        }
        ++pos_;
        break;
      }
      case State::Single:
      case State::Double: {
        char quote = state_ == State::Single ? '\'' : '"';
        // A backslash skips the byte that follows it, so "\'" does not close the string. When the
        // backslash is the last byte and more input may come, the scan waits.
        if (c == '\\') {
          if (pos_ + 1 >= n && !final) return;
          pos_ += 2;
          continue;
        }
        // A doubled quote closes and reopens the string: same outcome.
        if (c == quote) state_ = State::Normal;
        ++pos_;
        break;
      }
      // A backquoted name has no backslash escape: a doubled backquote closes and reopens the
      // name, which gives the same outcome.
      case State::Back:
        if (c == '`') state_ = State::Normal;
        ++pos_;
        break;
      case State::LineComment:
        if (c == '\n') state_ = State::Normal;
        ++pos_;
        break;
      case State::BlockComment:
        if (c == '*') {
          if (pos_ + 1 >= n && !final) return;
          if (pos_ + 1 < n && buf_[pos_ + 1] == '/') {
            state_ = State::Normal;
            pos_ += 2;
            continue;
          }
        }
        ++pos_;
        break;
    }
  }
  // At the end of the script, a backslash in the last byte moves pos_ two bytes ahead, which is
  // one past the end. The clamp brings pos_ back to the buffer's size.
  if (pos_ > n) pos_ = n;
}

}  // namespace syncora::cloud
