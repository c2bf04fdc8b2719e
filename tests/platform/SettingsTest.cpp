// The settings table: built-in values without variables, a variable replaces
// its row's value, and a text that cannot be read leaves the built-in one.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>
#include <cstdlib>
#include <set>

#include "platform/Settings.h"

namespace syncora {
namespace {

// Clears every variable of the table for the test, and puts them back.
class SettingsTest : public ::testing::Test {
 protected:
  // Rows without a variable are skipped; every other variable is saved and cleared, so
  // FromEnvironment sees only built-in values.
  void SetUp() override {
    for (const auto& row : SettingsTable()) {
      if (!row.variable) continue;
      // The text getenv points to is copied into a string, because unsetting the variable can
      // invalidate that pointer.
      if (const char* v = std::getenv(row.variable)) saved_.emplace_back(row.variable, v);
      qunsetenv(row.variable);
    }
  }
  // All variables are cleared first, so one a test set and left behind is gone; the saved ones are
  // then put back and the app-wide settings reloaded to match.
  void TearDown() override {
    for (const auto& row : SettingsTable())
      if (row.variable) qunsetenv(row.variable);
    for (const auto& [name, value] : saved_)
      qputenv(name.c_str(), QByteArray::fromStdString(value));
    ReloadAppSettings();
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SettingsTest, BuiltInValues) {
  const Settings s = Settings::FromEnvironment();
  EXPECT_EQ(s.apiUrl, "https://api.replicador.comandex.com.br/v1/");
  EXPECT_EQ(s.dbHost, "localhost");
  EXPECT_EQ(s.dbPort, 3306u);
  EXPECT_FALSE(s.Unattended());
  EXPECT_EQ(s.configPollInterval.count(), 5000);
  EXPECT_EQ(s.shippingInterval.count(), 5000);
  EXPECT_EQ(s.restoreWatchInterval.count(), 2000);
  EXPECT_EQ(s.firstUpdateCheck.count(), 10000);
  EXPECT_EQ(s.updateCheckInterval.count(), 1440000);
  // 8 << 20 is 8388608 bytes; the log cap 20 << 20 is 20971520.
  EXPECT_EQ(s.requisitionBytes, std::size_t{8} << 20);
  EXPECT_EQ(s.backlogAlert.count(), 30);
  EXPECT_EQ(s.logDays, 30);
  EXPECT_EQ(s.logFileBytes, 20 << 20);
  EXPECT_EQ(s.syncShippingWait.count(), 120);
  EXPECT_EQ(s.updateDeferralLimit.count(), 3600);
  EXPECT_EQ(s.backupLockWait.count(), 60);
  // Every row's variable is its own, and every built-in value reads.
  std::set<std::string> variables;
  // Each row's reader must accept its own built-in text on a fresh Settings, and a repeated
  // variable name makes insert return false.
  for (const auto& row : SettingsTable()) {
    SCOPED_TRACE(row.name);
    Settings scratch;
    EXPECT_TRUE(row.read(scratch, row.builtIn));
    if (row.variable) {
      EXPECT_TRUE(variables.insert(row.variable).second);
    }
  }
}

TEST_F(SettingsTest, VariablesReplaceReadableValuesOnly) {
  // 70000 lies beyond 65535 and 12ab is not a whole number, so the port stays 3306; zero and
  // negative poll intervals and a zero lock wait are refused, but a zero backlog alert is kept; 12
  // log bytes are refused; talvez is neither yes nor no.
  struct Case {
    const char* variable;
    const char* value;
    bool (*check)(const Settings&);
  } cases[] = {
      {"SYNCORA_DB_PORT", "33071", [](const Settings& s) { return s.dbPort == 33071; }},
      {"SYNCORA_DB_PORT", "70000", [](const Settings& s) { return s.dbPort == 3306; }},
      {"SYNCORA_DB_PORT", "12ab", [](const Settings& s) { return s.dbPort == 3306; }},
      {"SYNCORA_UNATTENDED", "YES", [](const Settings& s) { return s.unattendedAnswer == true; }},
      {"SYNCORA_UNATTENDED", "no", [](const Settings& s) { return s.unattendedAnswer == false; }},
      {"SYNCORA_UNATTENDED", "talvez", [](const Settings& s) { return !s.Unattended(); }},
      {"SYNCORA_CONFIG_POLL_MS", "250",
       [](const Settings& s) { return s.configPollInterval.count() == 250; }},
      {"SYNCORA_CONFIG_POLL_MS", "0",
       [](const Settings& s) { return s.configPollInterval.count() == 5000; }},
      {"SYNCORA_CONFIG_POLL_MS", "-5",
       [](const Settings& s) { return s.configPollInterval.count() == 5000; }},
      {"SYNCORA_BACKLOG_ALERT_MINUTES", "0",
       [](const Settings& s) { return s.backlogAlert.count() == 0; }},
      {"SYNCORA_BACKUP_LOCK_WAIT_S", "2",
       [](const Settings& s) { return s.backupLockWait.count() == 2; }},
      {"SYNCORA_BACKUP_LOCK_WAIT_S", "0",
       [](const Settings& s) { return s.backupLockWait.count() == 60; }},
      {"SYNCORA_LOG_FILE_BYTES", "12",
       [](const Settings& s) { return s.logFileBytes == 20 << 20; }},
      {"SYNCORA_API_URL", "https://127.0.0.1:9/v1/",
       [](const Settings& s) { return s.apiUrl == "https://127.0.0.1:9/v1/"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Each case sets one variable and clears it again, so no case sees another's value;
    // FromEnvironment reads the environment at each call.
    qputenv(c.variable, QByteArray(c.value));
    EXPECT_TRUE(c.check(Settings::FromEnvironment()));
    qunsetenv(c.variable);
  }
}

}  // namespace
}  // namespace syncora
