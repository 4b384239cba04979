// scripts/run.sh passes a subcommand through first (the server reads subcommands only
// there) and adds --headless only for the server itself without a display. Set-up, CMake
// and the server are stand-ins that print what they were given.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + text);
  ::chmod(path.c_str(), 0755);
}

TEST(RunScript, PassesSubcommandsFirstAndHeadlessOnlyToTheServer) {
  TempDir tmp;
  const fs::path root = tmp / "tree";
  fs::create_directories(root / "scripts");
  fs::copy_file(fs::path(KORVEL_SOURCE_DIR) / "scripts/run.sh", root / "scripts/run.sh");
  write_script(root / "scripts/setup.sh", "exit 0\n");
  write_script(root / "build/run/host/korvel-server", "echo \"$*\"\n");
  write_script(tmp / "bin/cmake", "exit 0\n");
  const std::string path = "PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin";
  struct Case {
    std::vector<std::string> args;
    bool display;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, false, "--headless\n"},
      {{"--data-dir", "/d"}, false, "--headless --data-dir /d\n"},
      {{"--data-dir", "/d"}, true, "--data-dir /d\n"},
      {{"console"}, false, "console\n"},
      {{"pair", "--data-dir", "/d"}, false, "pair --data-dir /d\n"},
      {{"console", "--data-dir", "/d"}, true, "console --data-dir /d\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"env", "-i", path, "HOME=" + tmp.path().string()};
    if (c.display) argv.push_back("DISPLAY=:9");
    argv.push_back("bash");
    argv.push_back((root / "scripts/run.sh").string());
    for (const auto& a : c.args) argv.push_back(a);
    auto r = testing::run_program_status(argv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, c.out) << c.args.size();
  }
}

}  // namespace
}  // namespace korvel
