// Splitting of dump scripts into statements, however the bytes are chunked.
#include <gtest/gtest.h>

#include "cloud/SqlScript.h"

namespace {

using syncora::cloud::SqlScriptError;
using syncora::cloud::SqlScriptSplitter;

// Feeds the script in slices of chunk bytes and collects every statement that Feed and Finish
// emit, so cutting points can be varied without changing the expected output.
std::vector<std::string> Split(const std::string& script, size_t chunk) {
  // The 1 MiB bound is far above any script here, so the size check never fires in these cases.
  SqlScriptSplitter s(1 << 20);
  std::vector<std::string> out;
  auto emit = [&](std::string&& st) { out.push_back(std::move(st)); };
  // The last slice may be shorter: with 10 bytes and chunk 3, slices start at 0, 3, 6 and 9, and
  // substr clamps the last to 1 byte.
  for (size_t i = 0; i < script.size(); i += chunk)
    s.Feed(std::string_view(script).substr(i, chunk), emit);
  s.Finish(emit);
  return out;
}

TEST(SqlScriptTest, SplitsOnlyWhereAStatementEnds) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string script;
    V expected;
  } cases[] = {
      {"plain", "A;B;\nC", {"A", "B", "\nC"}},
      {"quotes", "INSERT 'a;b','c\\';d','e'';f';X", {"INSERT 'a;b','c\\';d','e'';f'", "X"}},
      {"double quotes and names", "S \"a;\\\"b\" `c;``d`;T", {"S \"a;\\\"b\" `c;``d`", "T"}},
      {"line comments", "-- a;b\nA; # c;d\nB;--x;\nC", {"-- a;b\nA", " # c;d\nB", "--x", "\nC"}},
      {"comment-only pieces are dropped", "-- only\n;  /* only; */ ;\n\n", {}},
      {"block and executable comments",
       "/* x; */ A;/*!40101 SET a=1 */;/*M!100 SET b=2*/;",
       {"/* x; */ A", "/*!40101 SET a=1 */", "/*M!100 SET b=2*/"}},
      {"minus without blank is not a comment", "SELECT 1--1;SELECT 2", {"SELECT 1--1", "SELECT 2"}},
      {"division is not a comment", "SELECT 4/2;", {"SELECT 4/2"}},
      {"delimiter command",
       "DELIMITER ;;\nCREATE TRIGGER t BEGIN X; Y; END;;\nDELIMITER ;\nZ;",
       {"CREATE TRIGGER t BEGIN X; Y; END", "Z"}},
      {"latin1 bytes", "INSERT 'P\xE3o';", {"INSERT 'P\xE3o'"}},
  };
  for (const auto& c : cases) {
    // Chunks of 1, 3 and 7 cut quotes, comments and delimiters mid-token; size + 1 sends the whole
    // script in one Feed.
    for (size_t chunk : {size_t(1), size_t(3), size_t(7), c.script.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(Split(c.script, chunk), c.expected);
    }
  }
}

TEST(SqlScriptTest, RejectsUnterminatedStringsAndOversizedStatements) {
  // The quote never closes, so splitting throws instead of returning a partial statement.
  EXPECT_THROW(Split("INSERT 'abc;", 4), SqlScriptError);
  SqlScriptSplitter small(16);
  auto ignore = [](std::string&&) {};
  // 64 bytes with no terminator pass the 16-byte bound during Feed itself, before any Finish.
  EXPECT_THROW(small.Feed(std::string(64, 'x'), ignore), SqlScriptError);
}

}  // namespace
