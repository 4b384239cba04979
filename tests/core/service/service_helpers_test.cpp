#include "core/service/service_helpers.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

TEST(ServiceHelpersTest, JsonReaders) {
  EXPECT_EQ(json_get_str(Json::parse(R"({"id":5})"), "id"), "");
  EXPECT_EQ(json_get_str(Json::parse(R"({"id":"x"})"), "id"), "x");
  EXPECT_EQ(json_get_str(Json::parse(R"(["id"])"), "id"), "");
  EXPECT_EQ(json_str_list(Json::parse(R"(["a",1,"b"])"), 500), (std::vector<std::string>{"a", "b"}));
  Json many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back(std::to_string(i));
  auto first = json_str_list(many, 500);
  ASSERT_EQ(first.size(), 500u);
  EXPECT_EQ(first.back(), "499");
  EXPECT_TRUE(json_str_list(Json::parse(R"({"a":"b"})"), 5).empty());
  EXPECT_EQ(json_path_list(Json::parse(R"(["/a",null,"b/c"])")),
            (std::vector<fs::path>{"/a", "b/c"}));
}

TEST(ServiceHelpersTest, TakePrintableDropsControlsAndCountsKeptCharacters) {
  const std::tuple<std::string, size_t, std::string> cases[] = {
      {"раз\tдва\nтри", 500, "раздватри"},
      {"a\x01" "b\x7f" "c", 500, "abc"},
      {"\xc2\x85" "x\xc2\x9f" "y", 500, "xy"},  // C1 controls
      {"\t\t\tабв", 2, "аб"},                   // the limit counts kept characters only
      {"a\xff" "b", 500, "a\xEF\xBF\xBD" "b"},
      {"", 5, ""},
  };
  for (const auto& [in, limit, want] : cases) EXPECT_EQ(take_printable(in, limit), want) << in;
}

TEST(ServiceHelpersTest, FileNameCharacters) {
  EXPECT_EQ(sanitize_file_name_chars("a/b\\c"), "a_b_c");
  EXPECT_EQ(sanitize_file_name_chars("x\ny\x7f" "z"), "x_y_z");
  EXPECT_EQ(sanitize_file_name_chars("фото.jpg"), "фото.jpg");
}

TEST(ServiceHelpersTest, TrimsUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Дом  ", "Дом"},
      {"\xe3\x80\x80" "x\xc2\xa0", "x"},  // ideographic and no-break spaces
      {"\t\n a b \r", "a b"},
      {"   ", ""},
      {"\xff ", "\xff"},  // invalid bytes are not space
      {" \xe2\x80\x8b", "\xe2\x80\x8b"},  // a zero-width space is not white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want) << in;
}

TEST(ServiceHelpersTest, DiskKeyIsSharedByPathsOnOneFileSystem) {
  testing::TempDir dir;
  fs::create_directories(dir / "a/b");
  auto top = path_first_component_upper(dir.path());
  ASSERT_TRUE(top);
  EXPECT_EQ(path_first_component_upper(dir / "a/b"), top);
  // A path that does not exist yet is keyed by its nearest existing folder.
  EXPECT_EQ(path_first_component_upper(dir / "a/missing/deeper/file.txt"), top);
  EXPECT_FALSE(path_first_component_upper(fs::path()));
  // /proc is a file system of its own.
  EXPECT_NE(path_first_component_upper("/proc/self"), top);
  EXPECT_TRUE(path_first_component_upper("relative/name"));
}

}  // namespace
}  // namespace korvel
