/*
 * Checks two places where text from outside is interpreted: a Range header value becomes a byte
 * range, and a link_open request becomes a reply to the window. The table runs parse_byte_range
 * and flattens each result with show, so that one string comparison covers all three kinds of
 * outcome. The second test feeds service_dispatch a hand-built ServiceState whose sink adds each
 * reply to a log. That log is cleared before each request, and each request must leave exactly one
 * reply in it.
 */
#include <gtest/gtest.h>

#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/media/media.h"
#include "tests/support/command_index.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using Range = std::pair<uint64_t, uint64_t>;

// A value that is neither marker must hold the pair, otherwise std::get throws. Both ends are
// inclusive, so "0-0" stands for one byte.
std::string show(const ByteRange& r) {
  if (std::holds_alternative<RangeNone>(r)) return "none";
  if (std::holds_alternative<RangeInvalid>(r)) return "invalid";
  auto [s, e] = std::get<Range>(r);
  return std::to_string(s) + "-" + std::to_string(e);
}

// With size 1000 a suffix of 100 starts at 1000 - 100 = 900, and an end past the file is cut to
// 999. A start at 1000 leaves nothing to serve.
TEST(ByteRange, Table) {
  const struct {
    std::optional<std::string_view> value;
    uint64_t size;
    const char* want;
  } cases[] = {
      {std::nullopt, 1000, "none"},
      {"items=0-1", 1000, "none"},
      {"Bytes=0-1", 1000, "none"},  // exact case
      {"bytes=0-", 1000, "0-999"},
      {"  bytes=500-  ", 1000, "500-999"},
      {"bytes=-100", 1000, "900-999"},
      {"bytes=-5000", 1000, "0-999"},
      {"bytes=-0", 1000, "invalid"},
      {"bytes=500-100", 1000, "invalid"},
      {"bytes=0-0,10-20", 1000, "0-0"},  // only the first range counts
      {"bytes=10-5000", 1000, "10-999"},
      {"bytes=+5-+9", 1000, "5-9"},
      {"bytes= 5 - 9 ", 1000, "5-9"},
      {"bytes=1000-", 1000, "invalid"},
      {"bytes=-", 1000, "invalid"},
      {"bytes=5", 1000, "invalid"},
      {"bytes=a-9", 1000, "invalid"},
      {"bytes=+-9", 1000, "invalid"},
      {"bytes=0-x", 1000, "invalid"},
      {"bytes=0--1", 1000, "invalid"},
      {"bytes=18446744073709551616-", 1000, "invalid"},  // overflow
      {"bytes=0-18446744073709551615", 1000, "0-999"},
      {"bytes=0-", 0, "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parse_byte_range(c.value, c.size)), c.want) << (c.value ? *c.value : "(absent)") << " / " << c.size;
  }
}

// The length 17 given for the last path is 13 characters, the NUL and 3 more; without it the
// string would end at the NUL.
TEST(LinkOpen, AsksTheHostToOpenThePathWithItsType) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt.has_value());
  auto answers = std::make_shared<testing::EventLog>();
  ServiceState state;
  state.output = make_sink([answers](std::string text) { answers->add(std::move(text)); });
  state.link_slot = std::make_shared<LinkSlot>();
  state.tasks = (*rt)->executor();
  state.commands = testing::host_command_index();
  // Before the link starts, whatever the path.
  for (const auto& [path, mime] : std::vector<std::pair<std::string, std::string>>{
           {"/home/u/Фото/IMG.JPG", "image/jpeg"}, {"/nowhere/pdf", "application/pdf"}, {"/x/y.tar.gz", "application/octet-stream"}}) {
    answers->clear();
    service_dispatch(state, nlohmann::json{{"type", "link_open"}, {"path", path}}.dump());
    auto texts = answers->texts();
    ASSERT_EQ(texts.size(), 1u);
    // Parsed before comparing, so key order does not matter here.
    EXPECT_EQ(nlohmann::json::parse(texts[0]), (nlohmann::json{{"type", "open_path"}, {"path", path}, {"mime", mime}}));
  }
  // The pages know only full paths: anything else would be opened against the server's
  // own folder, and a NUL byte would cut what the host opens.
  for (const auto& [path, answer] : std::vector<std::pair<std::string, std::string>>{
           {"../../etc/passwd", "путь «../../etc/passwd» не полный: нужен путь от корня («/…»)"},
           {"IMG.JPG", "путь «IMG.JPG» не полный: нужен путь от корня («/…»)"},
           {std::string("/home/u/a.pdf\0.sh", 17), "в пути есть нулевой байт"}}) {
    answers->clear();
    service_dispatch(state, nlohmann::json{{"type", "link_open"}, {"path", path}}.dump());
    EXPECT_EQ(answers->texts(), (std::vector<std::string>{nlohmann::json{{"type", "error"}, {"text", answer}}.dump()}))
        << path;
  }
}

}  // namespace
}  // namespace korvel
