// The generated command list of the docs: the tree's copy is current, a row added to a
// golden file without regenerating the list fails the check, and so does an answers
// table that names a command, key or event the build does not have.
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

// A copy of the tree's goldens, answers table and command list, with the sources the
// answers are checked against linked in.
void copy_tree(const fs::path& root) {
  const fs::path src(KORVEL_SOURCE_DIR);
  fs::create_directories(root / "tests/data/commands");
  fs::create_directories(root / "docs");
  for (const auto& e : fs::directory_iterator(src / "tests/data/commands"))
    fs::copy_file(e.path(), root / "tests/data/commands" / e.path().filename());
  fs::copy_file(src / "docs/commands.md", root / "docs/commands.md");
  for (const char* dir : {"core", "features", "host"}) fs::create_directory_symlink(src / dir, root / dir);
}

TEST(CommandList, ARowAddedWithoutRegeneratingFailsTheCheck) {
  TempDir tmp;
  const fs::path root = tmp.path();
  copy_tree(root);
  ASSERT_EQ(run({"--check", root.string()}), 0);

  const fs::path home = root / "tests/data/commands/home.golden";
  testing::write_file(home, testing::read_file(home) + "home_new_thing | open | short | id:text\n");
  EXPECT_EQ(run({"--check", root.string()}), 1);

  ASSERT_EQ(run({root.string()}), 0);
  EXPECT_EQ(run({"--check", root.string()}), 0);
  EXPECT_NE(testing::read_file(root / "docs/commands.md").find("| `home_new_thing` | open | short | `id:text` |"),
            std::string::npos);
}

TEST(CommandList, TheAnswersNameRealThings) {
  struct Case {
    std::string row;
    int code;
  };
  const std::vector<Case> cases = {
      {"comm_put | data: {id: text, nick: text} | `comm_saved`", 0},
      {"comm_puts | - | `comm_saved`", 1},                                 // no such command
      {"comm_put | data: {id: text, nickname: text} | `comm_saved`", 1},  // no such key
      {"comm_put | - | `comm_stored`", 1},                                 // no such event
      {"term_open | - | `term/output`", 1},                                // no such kind
      {"comm_put | - | `comm_saved`\ncomm_put | - | `comm_saved`", 1},    // twice
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp.path();
    copy_tree(root);
    const fs::path table = root / "tests/data/commands/answers.table";
    fs::remove(table);
    testing::write_file(table, c.row + "\n");
    // Regenerated first, so only the table's own faults can fail the check.
    (void)run({root.string()});
    EXPECT_EQ(run({"--check", root.string()}), c.code) << c.row;
  }
}

}  // namespace
}  // namespace korvel
