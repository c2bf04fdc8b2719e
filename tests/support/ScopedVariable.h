#pragma once
// An environment variable set for one scope: the settings are read again with
// it, and again with its old value (or without it) when the scope ends.

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Settings.h"

namespace syncora::test {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ReloadAppSettings();
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ReloadAppSettings();
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace syncora::test
