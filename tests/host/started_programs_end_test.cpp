// The servers a test program starts end with it, however it ends: here a child run of this
// test program starts a server of its own and one in a session of its own (as the
// launcher starts one), or forks a child without starting a program in it, or runs yet
// another test program that starts a program and forks a child, then aborts as a
// sanitizer's report does.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/run_program.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServerProgram;
using testing::TempDir;

constexpr const char* kChildDir = "KORVEL_TEST_ABORTING_CHILD_DIR";

// The processes whose command line names `text` (other than this one).
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find(text) != std::string::npos) found.push_back(name + ": " + cmdline);
  }
  return found;
}

// "<pid> <start ticks>" of a process, as the child halves write them down.
std::string process_line(pid_t pid) {
  return std::to_string(pid) + " " + std::to_string(process_start_ticks(pid).value_or(0)) + "\n";
}

// Whether every process of such lines has ended: gone, another process under its id, or
// ended and waiting to be reaped.
bool all_ended(const std::string& lines) {
  std::istringstream in(lines);
  pid_t pid = 0;
  uint64_t start = 0;
  while (in >> pid >> start) {
    if (process_start_ticks(pid) != start) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text(std::istreambuf_iterator<char>(stat), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z') return false;
  }
  return true;
}

// Runs the child half `name` of this program and waits until it aborted; what it wrote.
std::string child_aborts(const TempDir& tmp, const std::string& name) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ServerProgram child(self, tmp, {"--gtest_filter=StartedProgramsEndChild." + name}, "child",
                      {std::string(kChildDir) + "=" + tmp.path().string()});
  const auto status = child.wait_exit(120s);
  EXPECT_TRUE(status) << "the child test program did not end within 120 s (scaled): " << child.out() << child.err();
  if (status) {
    EXPECT_EQ(*status, 128 + SIGABRT) << child.out() << child.err();
  }
  return child.out() + child.err();
}

// Runs the child half `name`, which aborts once it has written the processes it made to
// `tmp`/"made", and checks that they all end.
void child_aborts_and_its_processes_end(const TempDir& tmp, const std::string& name) {
  const std::string output = child_aborts(tmp, name);
  const std::string made = testing::read_file(tmp / "made");
  ASSERT_FALSE(made.empty()) << "the child made nothing: " << output;
  EXPECT_TRUE(testing::eventually([&] { return all_ended(made); })) << "still running after the child aborted:\n" << made;
  std::error_code ec;
  fs::remove_all(testing::read_file(tmp / "child_tmp"), ec);
}

TEST(StartedProgramsEndTest, ServersOfATestProgramThatAbortsEndWithIt) {
  TempDir tmp;
  const std::string output = child_aborts(tmp, "StartsServersAndAborts");
  // The child wrote down the folder of its own once both its servers were on line.
  const std::string child_tmp = testing::read_file(tmp / "child_tmp");
  ASSERT_FALSE(child_tmp.empty()) << "the child did not start its servers: " << output;
  std::vector<std::string> left;
  const bool ended = testing::eventually([&] {
    left = processes_naming(tmp.path().string());
    return left.empty();
  });
  std::error_code ec;
  fs::remove_all(child_tmp, ec);
  EXPECT_TRUE(ended) << "still running after the child aborted:\n" << testing::read_file(tmp / "child_tmp") << "\n"
                     << [&] {
                          std::string all;
                          for (const auto& p : left) all += p + "\n";
                          return all;
                        }();
}

// A child forked without a program of its own keeps the environment of the test
// program's start, which names none of its marks.
TEST(StartedProgramsEndTest, AChildForkedWithoutAProgramEndsWithItsTestProgram) {
  TempDir tmp;
  child_aborts_and_its_processes_end(tmp, "ForksAndAborts");
}

// A test program run by another has a watcher of its own, which the outer one's watcher
// must not end before it swept; and what the inner one starts carries the outer's mark.
TEST(StartedProgramsEndTest, WhatATestProgramRunByAnotherStartsEndsWhenTheOuterAborts) {
  TempDir tmp;
  child_aborts_and_its_processes_end(tmp, "RunsAnotherAndAborts");
}

// The child halves, run by the tests above only.
TEST(StartedProgramsEndChild, StartsServersAndAborts) {
  const char* parent_dir = std::getenv(kChildDir);
  if (!parent_dir) GTEST_SKIP() << "started by StartedProgramsEndTest only";
  const fs::path dir = parent_dir;
  // Its own folder for the outputs of its direct child, which the abort leaves behind.
  static TempDir own;
  ServerProgram direct(own, {"--headless", "--data-dir", (dir / "direct").string()}, "direct");
  const std::string detached_err = (dir / "detached.err").string();
  auto started = testing::run_program(
      {"sh", "-c",
       "HOME=\"$3\" KORVEL_RELAY_URL= KORVEL_DISCOVERY_URL= KORVEL_TEST_LINK_ADDR=127.0.0.1 "
       "exec setsid -f \"$0\" --headless --data-dir \"$1\" </dev/null >/dev/null 2>\"$2\"",
       testing::server_program_path().string(), (dir / "detached").string(), detached_err,
       (dir / "home-detached").string()});
  ASSERT_TRUE(started);
  ASSERT_TRUE(direct.stderr_has("link: в сети", 60s)) << direct.err();
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file(detached_err).find("link: в сети") != std::string::npos;
  }, 60s)) << testing::read_file(detached_err);
  testing::write_file(dir / "child_tmp", own.path().string());
  std::abort();
}

TEST(StartedProgramsEndChild, ForksAndAborts) {
  const char* parent_dir = std::getenv(kChildDir);
  if (!parent_dir) GTEST_SKIP() << "started by StartedProgramsEndTest only";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  testing::write_file(fs::path(parent_dir) / "made", process_line(child));
  std::abort();
}

TEST(StartedProgramsEndChild, RunsAnotherAndAborts) {
  const char* parent_dir = std::getenv(kChildDir);
  if (!parent_dir) GTEST_SKIP() << "started by StartedProgramsEndTest only";
  const fs::path dir = parent_dir;
  static TempDir own;
  testing::write_file(dir / "child_tmp", own.path().string());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ServerProgram inner(self, own, {"--gtest_filter=StartedProgramsEndChild.StartsAProgramForksAndWaits"}, "inner");
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(dir / "made").empty(); }, 60s)) << inner.err();
  std::abort();
}

// Run by RunsAnotherAndAborts: a program and a forked child, then it waits to be ended.
TEST(StartedProgramsEndChild, StartsAProgramForksAndWaits) {
  const char* parent_dir = std::getenv(kChildDir);
  if (!parent_dir) GTEST_SKIP() << "started by StartedProgramsEndTest only";
  const auto sleeper = testing::run_program({"sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(sleeper);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string made = process_line(static_cast<pid_t>(std::stol(*sleeper))) + process_line(child);
  const fs::path dir = parent_dir;
  testing::write_file(dir / "made.tmp", made);
  fs::rename(dir / "made.tmp", dir / "made");
  for (;;) ::pause();
}

}  // namespace
}  // namespace korvel
