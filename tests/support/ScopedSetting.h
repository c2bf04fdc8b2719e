#pragma once
// One setting of the agent's table (platform/Settings.h) changed in this
// process for one scope: the settings are read again with the new value, and
// again with the old one when the scope ends. The table takes its overrides
// from the environment only, so that is where the value goes (a child process
// started meanwhile inherits it).
// A variable that is no row of the table, or a value its row cannot read,
// throws: the table would ignore either silently, and the test would run on
// the built-in value without knowing it.

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Settings.h"

namespace syncora::test {

class ScopedSetting {
 public:
  // The setting of `variable` given this value.
  ScopedSetting(const char* variable, const std::string& value)
      : row_(RowOf(variable)), old_(Current(variable)) {
    Settings scratch;
    if (!row_->read(scratch, value))
      throw std::invalid_argument(std::string(variable) + " cannot take \"" + value + "\"");
    ::setenv(variable, value.c_str(), 1);
    ReloadAppSettings();
  }
  // The setting of `variable` back to its built-in value.
  explicit ScopedSetting(const char* variable) : row_(RowOf(variable)), old_(Current(variable)) {
    ::unsetenv(variable);
    ReloadAppSettings();
  }
  ~ScopedSetting() {
    if (old_) {
      ::setenv(row_->variable, old_->c_str(), 1);
    } else {
      ::unsetenv(row_->variable);
    }
    ReloadAppSettings();
  }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  static const SettingRow* RowOf(const char* variable) {
    for (const SettingRow& row : SettingsTable())
      if (row.variable && std::strcmp(row.variable, variable) == 0) return &row;
    throw std::invalid_argument(std::string(variable) + " is no setting of the table");
  }

  static std::optional<std::string> Current(const char* variable) {
    if (const char* value = std::getenv(variable)) return value;
    return std::nullopt;
  }

  const SettingRow* row_;
  std::optional<std::string> old_;
};

}  // namespace syncora::test
