// The table adapter: which answers give fields and rows, and how values read.
#include <gtest/gtest.h>

#include "service/MemTable.h"
#include "service/ServiceRequest.h"

namespace syncora::service {
namespace {

// Fields come only from an object, or from the first object element of an array. Rows count the
// non-empty object elements. Any other content loads without throwing but gives no fields and zero
// rows. Names gain an underscore where a lower case letter is followed by an upper case one, so
// aB1cD becomes a_B1c_D while URL stays whole.
TEST(MemTable, ShapeOfTheAnswerDecidesFieldsAndRows) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> fields;
    int rows;
  } cases[] = {
      {"object", R"({"banco":"c1","pacote":50})", {"banco", "pacote"}, 1},
      {"object with blanks around", " \r\n\t{\"a\":1}\n ", {"a"}, 1},
      {"array of objects, fields from the first",
       R"([{"a":1,"b":2},{"a":3,"c":4},{"b":5}])",
       {"a", "b"},
       3},
      {"array with elements that are not objects",
       R"([1,"x",{"a":1},null,[{"b":2}],{"a":2}])",
       {"a"},
       2},
      {"empty object", "{}", {}, 0},
      {"empty array", "[]", {}, 0},
      {"array of empty objects", "[{},{}]", {}, 0},
      {"array of scalars", "[1,2,3]", {}, 0},
      {"empty content", "", {}, 0},
      {"HTML", "<html><body>404</body></html>", {}, 0},
      {"plain text", "OK", {}, 0},
      {"a JSON string", "\"{not an object}\"", {}, 0},
      {"a JSON number", "42", {}, 0},
      {"members keep the order they came in", R"({"z":1,"a":2,"m":3})", {"z", "a", "m"}, 1},
      {"names split where lower case meets upper case",
       R"({"codReq":1,"bancoCliente":2,"URL":3,"aB1cD":4})",
       {"cod_Req", "banco_Cliente", "URL", "a_B1c_D"},
       1},
  };
  // A fresh table per case keeps one case's fields from leaking into the next.
  for (const auto& c : cases) {
    MemTable t;
    t.Load(c.content);
    EXPECT_EQ(t.FieldNames(), c.fields) << c.what;
    EXPECT_EQ(t.RowCount(), c.rows) << c.what;
    EXPECT_EQ(t.HasFields(), !c.fields.empty()) << c.what;
  }
}

TEST(MemTable, ValuesReadAsText) {
  struct Case {
    std::string json, text;
  } cases[] = {
      {R"("texto")", "texto"},
      {R"("a\"b\\c\/d\n\t")", "a\"b\\c/d\n\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},  // a lone surrogate
      {R"("true")", "true"},
      {"true", "True"},
      {"false", "False"},
      {"null", ""},
      {R"({"x":1})", ""},
      {"[1,2]", ""},
      {"5000", "5000"},
      {"100", "100"},
      {"0", "0"},
      {"-0", "0"},
      {"-17", "-17"},
      {"5000.0", "5000"},
      {"5E3", "5000"},
      {"1.5e3", "1500"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"0.25", "0.25"},
      {"-3.1400", "-3.14"},
      {"2.5e-3", "0.0025"},
      {"0.1", "0.1"},
      {"1e-500", "1E-500"},
      {"1e999999999999", "1E1000000000"},
  };
  for (const auto& c : cases) {
    MemTable t;
    t.Load("{\"v\":" + c.json + "}");
    EXPECT_EQ(t.AsString("v"), c.text) << c.json;
  }
}

// Names are matched without regard to case, but against the stored split name. So cod_req finds
// codReq, while codreq fails with FieldNotFound.
TEST(MemTable, LookupIgnoresCaseAndMissingFieldsFail) {
  MemTable t;
  t.Load(R"({"msgretorno":"OK","codReq":7,"Acao":"RESTORE"})");
  EXPECT_EQ(t.AsString("MsgRetorno"), "OK");
  EXPECT_EQ(t.AsString("ACAO"), "RESTORE");
  EXPECT_EQ(t.AsString("cod_req"), "7");
  EXPECT_TRUE(t.HasField("MSGRETORNO"));
  EXPECT_FALSE(t.HasField("codreq"));
  EXPECT_THROW(t.AsString("codreq"), FieldNotFound);  // stored as cod_Req
  EXPECT_THROW(t.AsString("banco"), FieldNotFound);
  try {
    t.AsString("banco");
  } catch (const FieldNotFound& e) {
    EXPECT_STREQ(e.what(), "Field 'banco' not found");
  }
}

TEST(MemTable, RowsAreWalkedFromTheFirst) {
  MemTable t;
  t.Load(R"([{"a":"1","b":"x"},{"a":"2"},{"a":"3","b":"z","c":"ignored"}])");
  std::vector<std::string> a, b;
  t.First();
  do {
    a.push_back(t.AsString("a"));
    b.push_back(t.AsString("b"));
  } while (t.Next());
  EXPECT_EQ(a, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(
      b, (std::vector<std::string>{"x", "", "z"}));  // a member missing in a later row reads empty
  EXPECT_FALSE(t.HasField("c"));
  // Next returns false at the end without moving the cursor, so the last row stays current.
  EXPECT_EQ(t.AsString("a"), "3");  // past the end the last row stays current
}

// Members whose names differ only in case become one field: the first spelling is kept and the
// last value wins.
TEST(MemTable, DuplicateMembersKeepTheLastValue) {
  MemTable t;
  t.Load(R"({"banco":"a","BANCO":"b"})");
  EXPECT_EQ(t.FieldNames(), std::vector<std::string>{"banco"});
  EXPECT_EQ(t.AsString("banco"), "b");
}

// Only JSON integers and strings that parse whole as integers are accepted. Fractions, empty
// strings, trailing text, booleans and the 20-digit value throw invalid_argument.
TEST(MemTable, IntegersAreStrict) {
  MemTable t;
  t.Load(
      R"({"n":60000,"s":"42","neg":-5,"f":1.5,"e":"","t":"4x","b":true,"big":99999999999999999999})");
  EXPECT_EQ(t.AsInteger("n"), 60000);
  EXPECT_EQ(t.AsInteger("s"), 42);
  EXPECT_EQ(t.AsInteger("neg"), -5);
  for (const char* bad : {"f", "e", "t", "b", "big"})
    EXPECT_THROW(t.AsInteger(bad), std::invalid_argument) << bad;
  EXPECT_THROW(t.AsInteger("nothing"), FieldNotFound);
}

TEST(MemTable, InvalidJsonIsALoadErrorAndLeavesTheTableEmpty) {
  // The 100000-deep nesting is expected to be refused as a LoadError, like the malformed cases.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string cases[] = {
      "{",
      "{\"a\":1",
      "{\"a\":1,}",
      "{'a':1}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":tru}",
      "{\"a\":\"x\ny\"}",  // raw line break inside a string
      "{\"a\":\"\\x\"}",
      "{\"a\":1} trailing",
      "{\"a\":1}{\"b\":2}",
      "[{\"a\":1},]",
      "[1 2]",
      deep,
  };
  for (const auto& content : cases) {
    MemTable t;
    // Loading a valid answer first shows that a failed Load clears the earlier fields and rows
    // instead of keeping them.
    t.Load(R"({"old":"1"})");
    EXPECT_THROW(t.Load(content), LoadError) << content.substr(0, 40);
    EXPECT_FALSE(t.HasFields()) << content.substr(0, 40);
    EXPECT_EQ(t.RowCount(), 0);
  }
}

TEST(MemTable, ReloadReplacesEverything) {
  MemTable t;
  t.Load(R"([{"a":1},{"a":2}])");
  // The cursor is moved before reloading, so the following read of b also shows that Load resets
  // the current row.
  t.Next();
  t.Load(R"({"b":"x"})");
  EXPECT_EQ(t.FieldNames(), std::vector<std::string>{"b"});
  EXPECT_EQ(t.RowCount(), 1);
  EXPECT_EQ(t.AsString("b"), "x");
  // Text that is not JSON loads without throwing and leaves no fields from the previous answer.
  t.Load("not json");
  EXPECT_FALSE(t.HasFields());
}

}  // namespace
}  // namespace syncora::service
