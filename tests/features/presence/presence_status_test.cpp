// This device's status record: its priority from battery and link, how much of it a
// family member and any other contact see, nothing in stealth mode, and the change test
// of the announcements.
#include <gtest/gtest.h>

#include "core/link/screen.h"
#include "features/cloud/cloud.h"
#include "features/devices/devices.h"
#include "tests/features/presence/presence_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class PresenceStatusTest : public testing::PresenceFixture {
 protected:
  void report(std::optional<uint64_t> battery, bool charging, std::string link) {
    battery_report(node(), battery.has_value(), battery.value_or(0), charging);
    hw_set_link_override(node(), link);
  }
  void members(Json items) { ASSERT_OK(kv_put(node(), "family_members", Json{{"items", std::move(items)}})); }
};

TEST_F(PresenceStatusTest, PriorityFollowsBatteryAndLink) {
  struct Case {
    std::optional<uint64_t> battery;
    bool charging;
    const char* link;
    int pri;
  } cases[] = {
      {19, false, "wifi", 1},  {20, false, "wifi", 2},  {10, true, "wifi", 3},  {100, true, "cellular", 1},
      {std::nullopt, false, "wired", 4}, {std::nullopt, false, "cellular", 1}, {55, false, "unknown", 2},
  };
  for (const Case& c : cases) {
    report(c.battery, c.charging, c.link);
    const Json st = presence_my_status(node(), false);
    SCOPED_TRACE(st.dump());
    EXPECT_EQ(st["pri"], c.pri);
    EXPECT_EQ(st["link"], c.link);
    EXPECT_EQ(st["active"], false);
    EXPECT_FALSE(st.contains("v"));
    if (c.battery) {
      EXPECT_EQ(st["battery"], *c.battery);
      EXPECT_EQ(st["charging"], c.charging);
    } else {
      EXPECT_FALSE(st.contains("battery"));
      EXPECT_EQ(st["charging"], false);
    }
  }
}

// Only the family contact itself, whose key is an active member's, sees the whole record
// and pri 5 while its user is here; a plain contact that carries the same key, a member
// still "incoming" and a contact without a key see pri and v only.
TEST_F(PresenceStatusTest, FullRecordOnlyForTheActiveFamilyContact) {
  report(std::nullopt, false, "wired");
  members(Json::array({{{"key", "km"}, {"state", "active"}}, {{"key", "ki"}, {"state", "incoming"}},
                       {{"key", ""}, {"state", "active"}}}));
  set_app_on_screen(a_->node, true, true);
  const Json family = {{"id", "fam1"}, {"key", "km"}, {"family", "f1"}};
  auto full = presence_status_for(node(), family);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Json{{"active", true}, {"charging", false}, {"link", "wired"}, {"pri", 5}, {"v", "1.0.9"}}));

  const Json reduced = {{"pri", 4}, {"v", "1.0.9"}};
  for (const Json& other : {Json{{"id", "x"}, {"key", "km"}}, Json{{"id", "y"}, {"key", "ki"}, {"family", "f2"}},
                            Json{{"id", "z"}, {"key", ""}, {"family", "f3"}}, Json{{"id", "w"}, {"family", "f4"}}}) {
    auto st = presence_status_for(node(), other);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, reduced) << other.dump();
  }

  // Away from the device the family member gets the computed priority.
  set_app_on_screen(a_->node, false, true);
  EXPECT_EQ((*presence_status_for(node(), family))["pri"], 4);
}

TEST_F(PresenceStatusTest, FamilyKeysAreReadAgainAfterSixtySeconds) {
  members(Json::array({{{"key", "km"}, {"state", "active"}}}));
  const Json family = {{"id", "fam1"}, {"key", "km"}, {"family", "f1"}};
  EXPECT_TRUE(presence_is_family(node(), family));
  members(Json::array());
  clock_->advance(59s);
  EXPECT_TRUE(presence_is_family(node(), family));
  clock_->advance(1s);
  EXPECT_FALSE(presence_is_family(node(), family));
}

TEST_F(PresenceStatusTest, NothingInStealthMode) {
  {
    std::lock_guard lock(node().sec_mu);
    node().sec.stealth.emplace();
  }
  EXPECT_FALSE(presence_status_for(node(), Json{{"id", "boris"}, {"key", "kb"}}));
}

TEST(PresenceStatusChangedTest, BatteryMovesOfFiveAndOtherKeys) {
  using J = nlohmann::json;
  const J base = {{"active", false}, {"battery", 50}, {"charging", false}, {"link", "wifi"}, {"pri", 2}};
  auto with = [&](const char* key, J value) {
    J r = base;
    if (value.is_null()) {
      r.erase(key);
    } else {
      r[key] = value;
    }
    return r;
  };
  struct Case {
    J old_status, new_status;
    bool changed;
  } cases[] = {
      {base, with("battery", 54), false}, {base, with("battery", 46), false}, {base, with("battery", 55), true},
      {with("battery", 55), base, true},  {base, with("battery", nullptr), true},
      {with("battery", nullptr), base, true}, {with("battery", nullptr), with("battery", nullptr), false},
      {base, with("pri", 3), true},       {base, with("link", "wired"), true}, {base, with("charging", true), true},
      {base, with("active", true), true}, {base, with("v", "2.0"), false},      {with("v", "1.0"), base, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(presence_status_changed(c.old_status, c.new_status), c.changed)
        << c.old_status.dump() << " -> " << c.new_status.dump();
  }
}

}  // namespace
}  // namespace korvel
