// Helpers shared by all test suites.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::testing {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
// The texts of a communication log ("comm.log"), each line's time stamp cut off; empty
// when there is no such file.
std::vector<std::string> comm_log_texts(const std::filesystem::path& file);

// What a test's stand-ins saw, in order; filled from any thread.
class CallLog {
 public:
  void add(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
  }
  // What was added since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// The permission bits of a path itself (links not followed).
unsigned file_mode(const std::filesystem::path& p);

// The folder of committed test fixtures (tests/data).
std::filesystem::path testdata_dir();

// How many times longer than on a quiet machine the tests' real-time waits may take: the
// variable KORVEL_TEST_TIME_SCALE when set (for a busy machine), else the build's own
// (the CMake setting of the same name: 3 for the sanitizer build, 1 otherwise).
double time_scale();
// `limit` stretched by time_scale(). Every wait helper of tests/support applies it to the
// limit it is given; a test applies it to a bound of its own.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// Polls `cond` every 2 ms of real time until it holds or `limit` (scaled) passes;
// `every_100ms`, when given, runs once per 100 ms (scaled) of the wait, as many times as
// the unscaled limit holds (a test moves its manual clock there). The generous default
// suits a loaded machine; the last look decides.
// Writes the stacks of every thread of this test program to standard error (by the
// debugger, when the machine has one), so that a test that gives up on a hung task shows
// where it hangs before it ends the program.
void print_own_stacks();

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                const std::function<void()>& every_100ms = {});

template <typename R>
::testing::AssertionResult is_ok(const R& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << r.error().long_text();
}

}  // namespace korvel::testing

// Prints the whole cause chain on failure.
#define EXPECT_OK(expr) EXPECT_TRUE(::korvel::testing::is_ok(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::korvel::testing::is_ok(expr))
