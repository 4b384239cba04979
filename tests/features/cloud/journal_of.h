// The journal entries a Cloud step wrote into a test's environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/environment.h"

namespace korvel::testing {

// The entries of `env` as (text, detail), in order; each is checked to be of `kind`.
inline std::vector<std::pair<std::string, std::string>> journal_of(const MemoryEnvironment& env,
                                                                   std::string_view kind) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const MemoryEnvironment::JournalEntry& e : env.journal_entries()) {
    EXPECT_EQ(e.kind, kind) << e.text;
    out.emplace_back(e.text, e.detail);
  }
  return out;
}

}  // namespace korvel::testing
