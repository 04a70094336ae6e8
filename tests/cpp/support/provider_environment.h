// The provider variables cleared for as long as a test runs, and the
// originals put back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "llm-gateway/env.h"

namespace quennal::test_support {

using llm::kProviderVariables;

class ScopedProviderEnvironment {
 public:
  ScopedProviderEnvironment() {
    for (const char* name : kProviderVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  ~ScopedProviderEnvironment() {
    for (const char* name : kProviderVariables) {
      if (auto found = saved_.find(name); found != saved_.end()) {
        setenv(name, found->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ScopedProviderEnvironment(const ScopedProviderEnvironment&) = delete;
  ScopedProviderEnvironment& operator=(const ScopedProviderEnvironment&) = delete;

  // Sets exactly these provider variables, clearing the others.
  static void set(const std::map<std::string, std::string>& values) {
    for (const char* name : kProviderVariables) unsetenv(name);
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace quennal::test_support
