// The set-up script and the build find the cache of fetched sources by one rule.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Runs argv under env -i, so only this PATH and the given variables reach the program. The
// variables go before argv because env takes NAME=value words only up to the command. A failed run
// gives "(failed)", which equals none of the expected folders, so two programs that both fail do
// not pass as agreeing.
std::string first_line(std::vector<std::string> argv, const std::vector<std::string>& env) {
  std::vector<std::string> full = {"env", "-i", "PATH=/usr/bin:/bin"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = testing::run_program_status(full);
  if (!r || r->status != 0) return "(failed)";
  return r->out.substr(0, r->out.find('\n'));
}

TEST(SetupScript, TheBuildAndTheSetUpAgreeOnTheCacheFolder) {
  const fs::path src(KORVEL_SOURCE_DIR);
  struct Case {
    std::vector<std::string> env;
    std::string folder;
  };
  // The cases go from the weakest variable to the strongest: HOME gets /.cache/korvel appended,
  // XDG_CACHE_HOME gets /korvel, and KORVEL_CACHE_DIR is taken as it stands.
  const std::vector<Case> cases = {
      {{"HOME=/h"}, "/h/.cache/korvel"},
      {{"HOME=/h", "XDG_CACHE_HOME=/x"}, "/x/korvel"},
      {{"HOME=/h", "XDG_CACHE_HOME=/x", "KORVEL_CACHE_DIR=/k"}, "/k"},
      // An empty variable counts as unset.
      {{"HOME=/h", "XDG_CACHE_HOME=", "KORVEL_CACHE_DIR="}, "/h/.cache/korvel"},
  };
  for (const auto& c : cases) {
    // Both programs are held to the same literal folder.
    EXPECT_EQ(first_line({"bash", (src / "scripts/setup.sh").string(), "--cache-dir"}, c.env), c.folder) << c.folder;
    EXPECT_EQ(first_line({"cmake", "-P", (src / "cmake/cache_dir.cmake").string()}, c.env), c.folder) << c.folder;
  }
}

TEST(SetupScript, AnUnknownArgumentInstallsNothing) {
  auto r = testing::run_program_status({"bash", (fs::path(KORVEL_SOURCE_DIR) / "scripts/setup.sh").string(), "--test"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 2);
}

}  // namespace
}  // namespace korvel
