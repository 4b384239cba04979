// The servers a test program starts end with it, however it ends: here a child run of this
// test program starts a server of its own and one in a session of its own (as the
// launcher starts one), then aborts as a sanitizer's report does.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST(StartedProgramsEndTest, ServersOfATestProgramThatAbortsEndWithIt) {
  TempDir tmp;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ServerProgram child(self, tmp, {"--gtest_filter=StartedProgramsEndChild.StartsServersAndAborts"}, "child",
                      {std::string(kChildDir) + "=" + tmp.path().string()});
  const auto status = child.wait_exit(120s);
  ASSERT_TRUE(status) << "the child test program did not end within 120 s (scaled): " << child.out() << child.err();
  EXPECT_EQ(*status, 128 + SIGABRT) << child.out() << child.err();
  // The child wrote down the folder of its own once both its servers were on line.
  const std::string child_tmp = testing::read_file(tmp / "child_tmp");
  ASSERT_FALSE(child_tmp.empty()) << "the child did not start its servers: " << child.out() << child.err();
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

// The child half, run by the test above only.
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

}  // namespace
}  // namespace korvel
