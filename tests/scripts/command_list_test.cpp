// The generated command list of the docs: the tree's copy is current, and a row added to
// a golden file without regenerating the list fails the check.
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

const fs::path kScript = fs::path(KORVEL_SOURCE_DIR) / "scripts/command_list.py";

// The script's exit code (its complaint goes to the test's standard error).
int run(std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", kScript.string()});
  auto r = testing::run_program_status(args);
  return r ? r->status : -1;
}

TEST(CommandList, TheDocsCopyIsCurrent) {
  EXPECT_EQ(run({"--check", KORVEL_SOURCE_DIR}), 0);
}

TEST(CommandList, ARowAddedWithoutRegeneratingFailsTheCheck) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path goldens = fs::path(KORVEL_SOURCE_DIR) / "tests/data/commands";
  fs::create_directories(root / "tests/data/commands");
  fs::create_directories(root / "docs");
  for (const auto& e : fs::directory_iterator(goldens)) fs::copy_file(e.path(), root / "tests/data/commands" / e.path().filename());
  fs::copy_file(fs::path(KORVEL_SOURCE_DIR) / "docs/commands.md", root / "docs/commands.md");
  ASSERT_EQ(run({"--check", root.string()}), 0);

  const fs::path home = root / "tests/data/commands/home.golden";
  testing::write_file(home, testing::read_file(home) + "home_new_thing | open | short | id:text\n");
  EXPECT_EQ(run({"--check", root.string()}), 1);

  ASSERT_EQ(run({root.string()}), 0);
  EXPECT_EQ(run({"--check", root.string()}), 0);
  EXPECT_NE(testing::read_file(root / "docs/commands.md").find("| `home_new_thing` | open | short | `id:text` |"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel
