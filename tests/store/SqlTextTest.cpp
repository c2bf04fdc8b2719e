// Reading statement texts: parameters, literals, comments, statement ends.
#include <gtest/gtest.h>

#include "store/SqlText.h"

namespace syncora::store {
namespace {

// One case: the statement as given, the text expected with each placeholder turned into "?", and
// the placeholder names in order of appearance, repeats kept.
struct Case {
  const char* sql;
  const char* text;
  std::vector<std::string> names;
};

// A placeholder here is a colon followed by letters, digits or underscores. It is not one after a
// digit ("10:30"), in ":=", or inside quotes, backticks or comments. An unterminated literal runs
// to the end of the text, so the last case finds no names.
TEST(SqlText, PlaceholdersOnlyOutsideLiteralsAndComments) {
  const Case cases[] = {
      {"insert into detrequisicoesapi (CODREQUISICAO,SQLTEXT,CODSQLLOG) values "
       "(:codrequisicao,:sqltext,:codsqllog);",
       "insert into detrequisicoesapi (CODREQUISICAO,SQLTEXT,CODSQLLOG) values (?,?,?);",
       {"codrequisicao", "sqltext", "codsqllog"}},
      {"select ':a', \":b\", `:c` from t where x=:d",
       "select ':a', \":b\", `:c` from t where x=?",
       {"d"}},
      // Escaped and doubled quotes do not end the literal early.
      {"select 'it\\'s :a', 'it''s :b', :c", "select 'it\\'s :a', 'it''s :b', ?", {"c"}},
      {"select '\\\\', :a", "select '\\\\', ?", {"a"}},
      {"select 1 -- :a\n, :b # :c\n/* :d */ + :e",
       "select 1 -- :a\n, ? # :c\n/* :d */ + ?",
       {"b", "e"}},
      {"select 1--:a", "select 1--?", {"a"}},  // not a comment without a blank after "--"
      {"set @x := :v, @t = '10:30'", "set @x := ?, @t = '10:30'", {"v"}},
      {"select :a + :A1 + :a_b, 10:30", "select ? + ? + ?, 10:30", {"a", "A1", "a_b"}},
      {"select :a, :a", "select ?, ?", {"a", "a"}},
      {"select 'unterminated :a", "select 'unterminated :a", {}},
      {"", "", {}},
  };
  // Streaming the statement into each failure shows which case went wrong.
  for (const Case& c : cases) {
    const PreparedText out = ToPreparedText(c.sql);
    EXPECT_EQ(out.text, c.text) << c.sql;
    EXPECT_EQ(out.names, c.names) << c.sql;
  }
}

TEST(SqlText, SecondStatementFoundOutsideLiteralsAndComments) {
  const std::pair<const char*, bool> cases[] = {
      {"select 1", false},
      {"select 1;", false},
      {"select 1 ; \n\t", false},
      {"select 1; -- end\n/* more */ # last", false},
      {"select ';drop', \";x\", `a;b`", false},
      {"select 'it\\';s'", false},
      {"select 1; select 2", true},
      {"select 1;select 2;", true},
      {"select 1; /* c */ 'x'", true},
      {"select 1 limit 5; DROP TABLE config;", true},
      {";;", false},
  };
  for (const auto& [sql, several] : cases) {
    EXPECT_EQ(HoldsSeveralStatements(sql), several) << sql;
  }
}

}  // namespace
}  // namespace syncora::store
