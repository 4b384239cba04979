#include "core/service/service_helpers.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace korvel
