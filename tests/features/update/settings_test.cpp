// link_update.json: read by the strict record reader with defaults, written whole
// through a temporary file and a rename; a broken file is reported to the node's
// environment, not to the process.
#include <gtest/gtest.h>

#include "core/environment.h"
#include "features/update/update_internal.h"
#include "tests/support/test_util.h"

namespace korvel::update {
namespace {

namespace fs = std::filesystem;

// Each case gets its own directory, because a rejected file is renamed within its directory and
// would otherwise be left lying beside the next case's file.
TEST(UpdateSettingsTest, ReadTable) {
  struct Case {
    std::string_view text;
    UpdSettings want;
  };
  // A record is taken whole or not at all: a null "announced" also discards the valid "auto":
  // false next to it, so the result is {true, ""}. An absent key keeps its default, an unknown key
  // is skipped, and an array fills the fields by position.
  const Case cases[] = {
      {R"({"auto":false})", {false, ""}},
      {R"({"auto":false,"announced":null})", {true, ""}},
      {R"({"auto":false,"auto":true})", {true, ""}},
      {R"([false,"2.1"])", {false, "2.1"}},
      {R"({"auto":false,"extra":[1,{"x":2}]})", {false, ""}},
      {"  {\"announced\":\"3\"}\n", {true, "3"}},
      {R"({"auto":fal)", {true, ""}},
      {"not json", {true, ""}},
  };
  MemoryEnvironment env;
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "link_update.json", c.text);
    EXPECT_EQ(settings_read(dir.path() / "link_update.json", env), c.want) << c.text;
  }
  testing::TempDir empty;
  EXPECT_EQ(settings_read(empty.path() / "link_update.json", env), (UpdSettings{true, ""}));
}

TEST(UpdateSettingsTest, ABrokenFileIsSetAsideAndReportedToTheNodesEnvironment) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "link_update.json";
  // This is well-formed JSON, but a string where a boolean belongs, so the type check alone must
  // reject it.
  testing::write_file(file, R"({"auto":"yes"})");
  MemoryEnvironment env;
  EXPECT_EQ(settings_read(file, env), (UpdSettings{true, ""}));
  EXPECT_FALSE(fs::exists(file));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // One remaining entry shows that the broken file was renamed, not deleted or copied. Only the
  // prefix of the new name is fixed.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("link_update.json.broken-")) << names[0];
  ASSERT_EQ(env.log_lines().size(), 1u);
  EXPECT_NE(env.log_lines()[0].find("link_update.json"), std::string::npos) << env.log_lines()[0];
  ASSERT_EQ(env.journal_entries().size(), 1u);
  EXPECT_EQ(env.journal_entries()[0].kind, "error");

  // A missing file is no fault: nothing is reported.
  MemoryEnvironment quiet;
  // The first read moved the file away, so the same path now stands for a missing one.
  EXPECT_EQ(settings_read(file, quiet), (UpdSettings{true, ""}));
  EXPECT_TRUE(quiet.log_lines().empty());
  EXPECT_TRUE(quiet.journal_entries().empty());
}

TEST(UpdateSettingsTest, WrittenWholeInKeyOrder) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "link_update.json";
  settings_write(file, UpdSettings{false, "1.0.10"});
  // The comparison is byte for byte: two-space indent, "auto" first, no line feed at the end.
  EXPECT_EQ(testing::read_file(file), "{\n  \"auto\": false,\n  \"announced\": \"1.0.10\"\n}");
  MemoryEnvironment env;
  EXPECT_EQ(settings_read(file, env), (UpdSettings{false, "1.0.10"}));
  // The second write replaces an existing, longer file, so leftover old text would make the next
  // read fail.
  settings_write(file, UpdSettings{true, ""});
  EXPECT_EQ(settings_read(file, env), (UpdSettings{true, ""}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"link_update.json"});  // no temporary file left
}

}  // namespace
}  // namespace korvel::update
