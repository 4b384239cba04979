// Test files old enough for the imports, which leave a file changed a moment ago alone.
#pragma once

#include <sys/time.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel::testing {

// Writes `content` to `p` (making its folders) and dates it back to 2020.
inline void old_file(const std::filesystem::path& p, const std::string& content = "data") {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, content);
  const struct timeval times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

}  // namespace korvel::testing
