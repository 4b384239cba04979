/*
 * Checks how a node's state becomes the badges and title-bar records, which go to the window as
 * events and to disk as files. One test runs badges_write several times: a pass may send an event
 * and write a file only for the record that changed. Files are written apart from that call, so
 * derived_files_flush must come before they are read. The other test hands titlebar_build a
 * made-up contact list and looks only at the result.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/link/state_writer.h"

#include "core/link/device_names.h"
#include "features/delivery/delivery.h"
#include "features/update/update_internal.h"
#include "tests/features/notify/notify_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::NotifyHarness;

class BadgesTest : public NotifyHarness {};

// A pass that finds nothing changed neither writes the files nor sends an event.
TEST_F(BadgesTest, SecondPassWithoutChangeWritesNothing) {
  auto& d = device("Компьютер");
  EXPECT_EQ(badges_event(*d.node), badges_zero());
  badges_write(d.node);
  // The first pass sends both records even though the badges are all zero.
  ASSERT_EQ(d.events->of("badges").size(), 1u);
  ASSERT_EQ(d.events->of("titlebar").size(), 1u);
  ASSERT_TRUE(derived_files_flush(std::chrono::seconds(10)));
  namespace fs = std::filesystem;
  const auto badges_time = fs::last_write_time(d.data() / "link_badges.json");
  const auto title_time = fs::last_write_time(d.data() / "link_titlebar.json");
  const std::string badges_text = file_text(d, "link_badges.json");
  EXPECT_EQ(badges_text,
            R"({"comm":0,"devices":0,"gw_pending":0,"registrar":false,"type":"badges","update":false,"update_version":""})");
  // The Cloud part is the transfer summary of the delivery feature, embedded unchanged.
  Json bar = Json::parse(file_text(d, "link_titlebar.json"));
  EXPECT_EQ(bar["cloud"], transfer_status(*d.node));
  EXPECT_TRUE(bar["cloud"].contains("mode"));
  // The cloud and devices parts vary, so they are checked alone and removed; the fixed rest is
  // then compared whole.
  bar.erase("cloud");
  // A device alone lists itself.
  ASSERT_EQ(bar["devices"].size(), 1u) << bar.dump();
  EXPECT_EQ(bar["devices"][0]["id"], own_id(*d.node));
  EXPECT_EQ(bar["devices"][0]["me"], true);
  bar.erase("devices");
  EXPECT_EQ(bar, Json::parse(R"({"browser":{"other":null},"comm":{"recent":[],"unread":0},"terminal":{"sessions":[]},"type":"titlebar"})"));
  EXPECT_EQ(fs::status(d.data() / "link_badges.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  badges_write(d.node);
  EXPECT_EQ(d.events->of("badges").size(), 1u);
  EXPECT_EQ(d.events->of("titlebar").size(), 1u);
  // Without the flush a late write could land after the times are compared and go unnoticed.
  ASSERT_TRUE(derived_files_flush(std::chrono::seconds(10)));
  EXPECT_EQ(fs::last_write_time(d.data() / "link_badges.json"), badges_time);
  EXPECT_EQ(fs::last_write_time(d.data() / "link_titlebar.json"), title_time);

  // An update being downloaded moves the badges, not the title bar.
  ::setenv("KORVEL_TEST_UPDATE_KEY", (testing::testdata_dir() / "update" / "test_update_key.pub").c_str(), 1);
  {
    auto& s = update::section(*d.node);
    std::lock_guard lock(s.state_mu);
    s.rec.state = "downloading";
    // 150 of 100 would be 150 percent; the badge must stop at 100.
    s.rec.got = 150;
    s.rec.size = 100;
    s.rec.latest = "2.0";
  }
  badges_write(d.node);
  ASSERT_EQ(d.events->of("badges").size(), 2u);
  Json b = d.events->of("badges").back();
  EXPECT_EQ(b["update_pct"], 100);
  EXPECT_EQ(b["devices"], 1);
  EXPECT_EQ(b["update_version"], "2.0");
  EXPECT_EQ(d.events->of("titlebar").size(), 1u);
  ASSERT_TRUE(derived_files_flush(std::chrono::seconds(10)));
  EXPECT_EQ(Json::parse(file_text(d, "link_badges.json")), b);
  EXPECT_EQ(badges_event(*d.node), b);
}

TEST_F(BadgesTest, TitleBarKeepsTheNewestFourConversations) {
  auto& d = device("Компьютер");
  Json items = Json::array();
  // The times are 100, 101, 100, 101, 100 and 300. Equal times keep their input order, so the
  // result is c5, c1, c3, c0, and c2 and c4 drop out.
  for (int i = 0; i < 6; ++i) {
    items.push_back(Json{{"id", "c" + std::to_string(i)}, {"nick", "n"}, {"unread", i},
                         {"last", {{"text", "t"}, {"out", false}, {"at", i == 5 ? 300 : 100 + i % 2}}}});
  }
  items.push_back(Json{{"id", "nolast"}, {"unread", 7}});
  items.push_back(Json{{"id", "noat"}, {"last", Json::object()}});
  Json t = titlebar_build(*d.node, Json{{"items", items}});
  const Json& recent = t["comm"]["recent"];
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0]["id"], "c5");
  EXPECT_EQ(recent[1]["id"], "c1");
  EXPECT_EQ(recent[2]["id"], "c3");
  EXPECT_EQ(recent[3]["id"], "c0");
  // Conversations left out of the four still count: 15 + 7 = 22, and an item without "unread" adds
  // nothing.
  EXPECT_EQ(t["comm"]["unread"], 0 + 1 + 2 + 3 + 4 + 5 + 7);
  Json none = titlebar_build(*d.node, Json{{"error", "закрыто"}, {"locked", true}});
  EXPECT_EQ(none["comm"], (Json{{"recent", Json::array()}, {"unread", 0}}));
}

}  // namespace
}  // namespace korvel
