// Helpers shared by the tests of the link records.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_record.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// Compares `actual` byte for byte with the committed file tests/data/link/<name>.
// Running with KORVEL_WRITE_GOLDEN=1 writes the file instead (then review the diff).
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path p = testdata_dir() / "link" / name;
  if (std::getenv("KORVEL_WRITE_GOLDEN") != nullptr) {
    write_file(p, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(p)) << "missing golden file " << p << "; actual:\n" << actual;
  EXPECT_EQ(read_file(p), actual) << "golden file " << name;
}

// The message of a failed read, or "" when it read.
template <typename R>
std::string error_of(const R& r) {
  return r ? std::string() : r.error().message();
}

// A message without the " at line L column C" that errors from text carry.
inline std::string without_position(std::string msg) {
  if (auto p = msg.rfind(" at line "); p != std::string::npos) msg.resize(p);
  return msg;
}

// A parsed value of `text` (a repeated name keeps the later member), as a received
// message holds it.
inline json::Json value_of(std::string_view text) {
  auto v = json::parse(text, json::ReadOptions{json::DuplicateKeys::kLaterWins});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Json();
}

// One input of a reader table.
struct Case {
  const char* text;
  std::string error;  // "" = reads; else the message without position
};

// Reads every case as T from JSON text and checks the outcome.
template <typename T>
void run_text_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(without_position(error_of(jrec::from_text<T>(c.text))), c.error) << c.text;
  }
}

// Reads every case as T from its parsed value and checks the outcome.
template <typename T>
void run_value_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(jrec::from_value<T>(value_of(c.text))), c.error) << c.text;
  }
}

}  // namespace korvel::testing
