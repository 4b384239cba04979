/*
 * Checks the live record's helpers on tables of JSON in and expected values out, then live_boot_id
 * on a marker file in a temporary directory. The tables cover parsing, comparing, deriving a state
 * and naming an event; they need no node and share no state. The boot tests pass uptime and
 * current time as plain numbers, so the system clock plays no part. In the first of them the steps
 * build on each other, because each call meets the marker that the step before left on disk.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/link/state_writer.h"
#include "features/devices/devices.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

TEST(LiveRecordTest, ParseKeepsOnlyKnownValues) {
  const std::vector<std::pair<Json, Json>> cases = {
      {Json::parse(R"({"use":"busy","battery":101,"every":-5,"link":"ethernet"})"), Json{{"every", 0}}},
      {Json{{"every", 3600001}}, Json{{"every", 3600000}}},
      {Json::parse(R"({"battery":42.0})"), Json{{"every", 0}}},
      {Json::parse(R"({"use":"app","ev":"wake","link":"wifi","battery":42,"charging":true,"every":1000,"x":1})"),
       Json::parse(R"({"use":"app","ev":"wake","link":"wifi","battery":42,"charging":true,"every":1000})")},
      {Json::array(), Json{{"every", 0}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(live_parse(in), want) << in.dump();
}

// Battery moves count from 5 points: 50 to 54 is no change, 50 to 55 is. A battery appearing where
// there was none counts too, but a different "every" alone does not.
TEST(LiveRecordTest, ChangedComparesWhatTheViewsShow) {
  struct Case {
    const char* a;
    const char* b;
    bool changed;
  };
  const Case cases[] = {
      {"{}", R"({"battery":50})", true},
      {R"({"battery":50})", R"({"battery":54})", false},
      {R"({"battery":50})", R"({"battery":55})", true},
      {R"({"link":"wired","every":1000})", R"({"link":"wifi","every":1000})", true},
      {R"({"every":1000})", R"({"every":30000})", false},
      {R"({"use":"idle"})", R"({"use":"idle","ev":"sleep"})", true},
      {R"({"charging":false})", R"({"charging":true})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(live_changed(Json::parse(c.a), Json::parse(c.b)), c.changed) << c.a << " " << c.b;
}

// Freshness matters for "active", which turns from "live" into "lost". A stale "idle" reads as
// "sleep", and a stale record's last event outweighs its use: "active" with "shutdown" is "off".
TEST(LiveRecordTest, StateFromRecordAndFreshness) {
  struct Case {
    const char* record;
    bool fresh;
    const char* state;
  };
  const Case cases[] = {
      {R"({"use":"active"})", true, "live"},   {R"({"use":"sleep"})", true, "sleep"},
      {R"({"use":"off"})", true, "off"},       {R"({"use":"active"})", false, "lost"},
      {R"({"use":"idle"})", false, "sleep"},   {R"({"use":"active","ev":"shutdown"})", false, "off"},
      {R"({"use":"app","ev":"sleep"})", false, "sleep"},
  };
  for (const auto& c : cases) EXPECT_EQ(live_state_of(Json::parse(c.record), c.fresh), c.state) << c.record;
}

TEST(LiveRecordTest, EventTexts) {
  EXPECT_EQ(live_event_text("sleep"), "уходит в сон");
  EXPECT_EQ(live_event_text("shutdown"), "выключается");
  EXPECT_EQ(live_event_text("nap"), "");
}

TEST(LiveBootIdTest, FirstStartAfterBootOnly) {
  testing::TempDir dir;
  const uint64_t now = 1'700'000'000'000;
  const uint64_t ten_min = 600'000;
  // The marker holds the boot time in whole minutes: (1700000000000 - 600000) / 60000 = 28333323.
  const uint64_t boot_minute = (now - ten_min) / 60000;
  MemoryEnvironment env;
  auto write = [&](const std::string& text) { std::ofstream(dir.path() / "link_boot_id") << text; };
  auto read = [&] {
    std::ifstream in(dir.path() / "link_boot_id");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(live_boot_id(dir.path(), ten_min, now, env));
  EXPECT_EQ(read(), std::to_string(boot_minute));
  EXPECT_FALSE(live_boot_id(dir.path(), ten_min, now, env));
  // Two minutes of drift still count as the same boot, and the marker is not rewritten.
  write(std::to_string(boot_minute + 2));
  EXPECT_FALSE(live_boot_id(dir.path(), ten_min, now, env));
  EXPECT_EQ(read(), std::to_string(boot_minute + 2));
  write("+" + std::to_string(boot_minute + 3));
  EXPECT_TRUE(live_boot_id(dir.path(), ten_min, now, env));
  // The answer and the write are separate: this start is not told as a boot, yet the marker is
  // replaced with the new boot minute, 28333313.
  write("-5");
  EXPECT_FALSE(live_boot_id(dir.path(), 2 * ten_min, now, env));  // booted 20 minutes ago
  EXPECT_EQ(read(), std::to_string((now - 2 * ten_min) / 60000));
}

// A marker the disk refuses is logged and the file keeps what it held; this start still
// tells the boot.
TEST(LiveBootIdTest, AMarkerNotWrittenIsLogged) {
  testing::TempDir dir;
  MemoryEnvironment env;
  const uint64_t now = 1'700'000'000'000;
  // Minute 5 is far from the computed 28333323, so the call has to attempt the write that the
  // fault refuses.
  std::ofstream(dir.path() / "link_boot_id") << "5";
  test_state_file_fault([](const std::filesystem::path& p) { return p.filename() == "link_boot_id"; });
  const bool told = live_boot_id(dir.path(), 600'000, now, env);
  // The fault is lifted before the checks, so it cannot reach later writes.
  test_state_file_fault({});
  EXPECT_TRUE(told);
  std::ifstream in(dir.path() / "link_boot_id");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "5");
  const auto lines = env.log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("link_boot_id не записан") != std::string::npos;
  }));
}

}  // namespace
}  // namespace korvel
