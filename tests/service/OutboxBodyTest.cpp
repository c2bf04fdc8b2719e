// The requisition body and the batch size, the two pieces of change shipping
// that need no database.
#include <gtest/gtest.h>

#include <QByteArray>

#include "service/Outbox.h"

namespace syncora::service {
namespace {

std::string B64(const std::string& s) {
  return QByteArray::fromStdString(s).toBase64().toStdString();
}

TEST(RequisitionBody, FragmentsAndBase64) {
  EXPECT_EQ(BuildRequisitionBody({}), "{\"sqls\": []}");
  EXPECT_EQ(BuildRequisitionBody({"a"}), "{\"sqls\": [{\"SQL\":\"YQ==\"}]}");
  EXPECT_EQ(BuildRequisitionBody({"", "ab", "abc"}),
            "{\"sqls\": [{\"SQL\":\"\"},{\"SQL\":\"YWI=\"},{\"SQL\":\"YWJj\"}]}");
  // Every byte value, in statements of every length modulo 3.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::vector<std::string> statements;
  std::string expected = "{\"sqls\": [";
  for (size_t n = 0; n < 9; ++n) {
    statements.push_back(all.substr(n * 7, 100 + n));
    expected += (n ? ",{\"SQL\":\"" : "{\"SQL\":\"") + B64(statements.back()) + "\"}";
  }
  expected += "]}";
  EXPECT_EQ(BuildRequisitionBody(statements), expected);
}

TEST(BatchSize, OnlyDecimalNumbersAreAccepted) {
  struct Case {
    std::string pacote;
    bool valid, unlimited;
  } cases[] = {
      {"", true, true},     {"0", true, true},        {"50", true, false},
      {"050", true, false}, {"-1", false, false},     {"5e2", false, false},
      {" 5", false, false}, {"5;drop", false, false}, {"1234567890123456789", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pacote);
    const auto b = ParseBatchSize(c.pacote);
    EXPECT_EQ(b.valid, c.valid);
    EXPECT_EQ(b.unlimited, c.unlimited);
    if (c.valid && !c.unlimited) {
      EXPECT_EQ(b.digits, c.pacote);
    }
  }
}

}  // namespace
}  // namespace syncora::service
