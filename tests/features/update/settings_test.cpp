// link_update.json: read by the strict record reader with defaults, written whole
// through a temporary file and a rename.
#include <gtest/gtest.h>

#include "features/update/update_internal.h"
#include "tests/support/test_util.h"

namespace korvel::update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateSettingsTest, ReadTable) {
  struct Case {
    std::string_view text;
    UpdSettings want;
  };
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
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "link_update.json", c.text);
    EXPECT_EQ(settings_read(dir.path() / "link_update.json"), c.want) << c.text;
  }
  testing::TempDir empty;
  EXPECT_EQ(settings_read(empty.path() / "link_update.json"), (UpdSettings{true, ""}));
}

TEST(UpdateSettingsTest, WrittenWholeInKeyOrder) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "link_update.json";
  settings_write(file, UpdSettings{false, "1.0.10"});
  EXPECT_EQ(testing::read_file(file), "{\n  \"auto\": false,\n  \"announced\": \"1.0.10\"\n}");
  EXPECT_EQ(settings_read(file), (UpdSettings{false, "1.0.10"}));
  settings_write(file, UpdSettings{true, ""});
  EXPECT_EQ(settings_read(file), (UpdSettings{true, ""}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"link_update.json"});  // no temporary file left
}

}  // namespace
}  // namespace korvel::update
