// Helpers of the discovery tests.
#pragma once

#include <cstdlib>
#include <string>

namespace korvel::p2p::testing {

// Sets an environment variable (a setting's test override) for the scope's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

}  // namespace korvel::p2p::testing
