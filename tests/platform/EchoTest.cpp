// The unattended surface lines: escaping, silence outside unattended mode,
// whole lines from many threads.
#include <gtest/gtest.h>

#include <QString>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "platform/Echo.h"

namespace syncora {
namespace {

using test::ScopedEnv;
using test::StdoutCapture;

// The text given to EchoSurface and the exact stdout line it must produce.
struct EscapeCase {
  QString text;
  std::string line;
};

TEST(Echo, EscapesSoThatOneChangeIsOneLine) {
  // A backslash is doubled, so "\\n" in the output is a real backslash followed by n and cannot be
  // confused with an escaped line break; accents and % pass through unchanged.
  const EscapeCase cases[] = {
      {QStringLiteral("Conectado"), "lbStatus\tConectado\n"},
      {QStringLiteral(""), "lbStatus\t\n"},
      {QStringLiteral("a\tb"), "lbStatus\ta\\tb\n"},
      {QStringLiteral("linha 1\r\nlinha 2\n"), "lbStatus\tlinha 1\\r\\nlinha 2\\n\n"},
      {QStringLiteral("C:\\Comandex\\Setup.ini"), "lbStatus\tC:\\\\Comandex\\\\Setup.ini\n"},
      {QStringLiteral("\\n is not a break"), "lbStatus\t\\\\n is not a break\n"},
      {QStringLiteral("Sincronização 100%"), "lbStatus\tSincronização 100%\n"},
  };
  ScopedEnv env("SYNCORA_UNATTENDED", "yes");
  for (const EscapeCase& c : cases) {
    // A fresh capture for each case, so each Take holds that case's single line only.
    StdoutCapture out;
    EchoSurface(QStringLiteral("lbStatus"), c.text);
    EXPECT_EQ(out.Take(), c.line) << c.text.toStdString();
  }
}

TEST(Echo, FieldsAreEscapedOneByOne) {
  // "no" still echoes: the setting only chooses answers, it does not turn the lines off. Each
  // field is escaped on its own, and the separating tabs are left as they are.
  ScopedEnv env("SYNCORA_UNATTENDED", "no");
  StdoutCapture out;
  EchoFields(QStringLiteral("notice"),
             {QStringLiteral("Office2007Pink"), QStringLiteral("erro\tx")});
  EXPECT_EQ(out.Take(), "notice\tOffice2007Pink\terro\\tx\n");
}

TEST(Echo, SilentOutsideUnattendedMode) {
  // nullptr stands for the variable being unset; unset, empty and unrecognized values all give no
  // output.
  for (const char* setting : {static_cast<const char*>(nullptr), "", "maybe"}) {
    std::optional<std::string> value;
    if (setting) value = setting;
    ScopedEnv env("SYNCORA_UNATTENDED", value);
    StdoutCapture out;
    EchoSurface(QStringLiteral("lbStatus"), QStringLiteral("x"));
    EXPECT_EQ(out.Take(), "") << (setting ? setting : "(unset)");
  }
}

// Four threads each write 300 lines with 200 filler letters. A torn or interleaved line would
// break the prefix or mix the filler letters, and the set of "thread-index" keys catches lines
// that were lost or repeated: 1200 distinct keys are expected.
TEST(Echo, LinesFromManyThreadsStayWhole) {
  ScopedEnv env("SYNCORA_UNATTENDED", "yes");
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  StdoutCapture out;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const QString filler(200, QLatin1Char('a' + t));
      for (int i = 0; i < kLines; ++i)
        EchoSurface(QStringLiteral("memoLog"), QStringLiteral("%1-%2-").arg(t).arg(i) + filler);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(out.Take());
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto dash1 = line.find('-');
    const auto dash2 = line.find('-', dash1 + 1);
    ASSERT_EQ(line.rfind("memoLog\t", 0), 0u) << line.substr(0, 40);
    ASSERT_NE(dash2, std::string::npos);
    // 8 is the length of "memoLog\t"; the thread number sits between it and the first dash.
    const int t = std::stoi(line.substr(8, dash1 - 8));
    EXPECT_EQ(line.substr(dash2 + 1), std::string(200, static_cast<char>('a' + t)));
    seen.insert(line.substr(8, dash2 - 8));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace syncora
