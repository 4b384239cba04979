// The views of a contact's devices: their entries, summary and wake state, pushed only
// when something besides "seen" changed, the "comm_devices" command with its probe of a
// contact none of whose devices is on line, the diagnosis lines and the ping list.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/link/node_time.h"
#include "features/cloud/cloud.h"
#include "tests/features/presence/presence_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class PresenceViewsTest : public testing::PresenceFixture {
 protected:
  void SetUp() override {
    state_ = "pending";
    PresenceFixture::SetUp();
  }
  Json wake() { return Json{{"id", std::string(32, 'a')}, {"key", std::string(64, 'b')}}; }
};

TEST_F(PresenceViewsTest, DeviceListTakesTheEndpointOnceAtTheEnd) {
  struct Case {
    Json contact, list;
  } cases[] = {
      {{{"id", "c"}}, Json::array()},
      {{{"id", "c"}, {"endpoint", ""}, {"devices", "x"}}, Json::array()},
      {{{"id", "c"}, {"endpoint", "e1"}}, Json::array({{{"id", "e1"}}})},
      {{{"id", "c"}, {"endpoint", "d1"}, {"devices", {{{"id", "d1"}, {"app", "veko"}}}}},
       Json::array({{{"id", "d1"}, {"app", "veko"}}})},
      {{{"id", "c"}, {"endpoint", "e1"}, {"devices", {{{"id", "d1"}}}}}, Json::array({{{"id", "d1"}}, {{"id", "e1"}}})},
  };
  for (const Case& c : cases) EXPECT_EQ(presence_device_list(c.contact), c.list) << c.contact.dump();
}

// Entries and summaries on the manual clock: on line below 75 s, a phone with a wake pair
// wakeable below 24 h, "always" for an on-line computer, family fields only for family.
TEST_F(PresenceViewsTest, EntriesAndSummaries) {
  const Json contact = add_contact(Json::array({{{"id", "pc"}, {"app", "veko"}, {"kind", "laptop"}},
                                                {{"id", "ph"}, {"app", "mirel"}, {"kind", "phone"}, {"wake", wake()}},
                                                {{"id", "bare"}},
                                                {{"app", "veko"}}}));
  const Json full = {{"pri", 2}, {"v", "1.0.9"}, {"link", "wifi"}, {"battery", 40}, {"charging", false},
                     {"active", true}};
  presence_on_status(node(), contact, "ph", full, true);
  const uint64_t ph_seen = link_now_ms(node());
  Json view = presence_view(node(), "boris");
  EXPECT_EQ(view["summary"], "online");
  EXPECT_EQ(view["family"], false);
  ASSERT_EQ(view["list"].size(), 3u) << "an element without a string id is left out";
  EXPECT_EQ(view["list"][0], (Json{{"id", "pc"}, {"app", "veko"}, {"kind", "laptop"}, {"online", false},
                                   {"reach", false}, {"seen", 0}}));
  EXPECT_EQ(view["list"][1], (Json{{"id", "ph"}, {"app", "mirel"}, {"kind", "phone"}, {"online", true},
                                   {"reach", false}, {"seen", ph_seen}, {"pri", 2}, {"v", "1.0.9"}}))
      << "no family fields for a plain contact";
  EXPECT_EQ(view["list"][2], (Json{{"id", "bare"}, {"app", nullptr}, {"kind", nullptr}, {"online", false},
                                   {"reach", false}, {"seen", 0}}));

  presence_on_status(node(), contact, "pc", Json{{"v", "1.0.9"}}, true);
  view = presence_view(node(), "boris");
  EXPECT_EQ(view["summary"], "always") << "a computer on line wins over the phone";
  EXPECT_TRUE(view["list"][0]["pri"].is_null()) << "an entry whose status lacks pri";

  clock_->advance(74'999ms);
  EXPECT_EQ(presence_view(node(), "boris")["list"][1]["online"], true);
  clock_->advance(1ms);
  view = presence_view(node(), "boris");
  EXPECT_EQ(view["list"][1]["online"], false);
  EXPECT_EQ(view["list"][1]["reach"], true);
  EXPECT_EQ(view["summary"], "online") << "a wakeable phone";
  // "статус {} ({}): {}{}, {}", each beside the view's entry it tells of.
  auto lines = presence_device_lines(node(), "boris");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "статус pc… (veko): не на связи, последний пинг 75 с назад");
  EXPECT_EQ(lines[1].text, "статус ph… (mirel): спит, разбудит push, приоритет 2, последний пинг 75 с назад");
  EXPECT_EQ(lines[2].text, "статус bare… (): не на связи, статуса не было");
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].device, view["list"][i]) << i;

  clock_->advance(23h - 75s);
  EXPECT_EQ(presence_view(node(), "boris")["list"][1]["reach"], true) << "23 h";
  clock_->advance(1h);
  view = presence_view(node(), "boris");
  EXPECT_EQ(view["list"][1]["reach"], false) << "24 h";
  EXPECT_EQ(view["summary"], "offline");

  // Without a wake pair a phone is never wakeable; an on-line device without app makes
  // the summary at most "offline".
  const Json other = add_contact(Json::array({{{"id", "ph"}, {"app", "mirel"}}, {{"id", "bare"}}}));
  presence_on_status(node(), other, "bare", Json{{"pri", 3}}, true);
  clock_->advance(80s);
  presence_on_status(node(), other, "bare", Json{{"pri", 3}}, true);
  view = presence_view(node(), "boris");
  EXPECT_EQ(view["list"][0]["reach"], false);
  EXPECT_EQ(view["list"][1]["online"], true);
  EXPECT_EQ(view["summary"], "offline");
}

TEST_F(PresenceViewsTest, FamilyContactSeesTheStatusFields) {
  ASSERT_OK(kv_put(node(), "family_members", Json{{"items", {{{"key", "kb"}, {"state", "active"}}}}}));
  const Json contact = add_contact(Json::array({{{"id", "pc"}, {"app", "veko"}}}), Json{{"family", "f1"}});
  presence_on_status(node(), contact, "pc",
                     Json{{"pri", 5}, {"v", "1.0.9"}, {"link", "wired"}, {"charging", false}, {"active", true}}, true);
  const Json view = presence_view(node(), "boris");
  EXPECT_EQ(view["family"], true);
  const Json& e = view["list"][0];
  EXPECT_EQ(e["link"], "wired");
  EXPECT_EQ(e["charging"], false);
  EXPECT_EQ(e["active"], true);
  EXPECT_FALSE(e.contains("battery")) << "absent in the status";
}

TEST_F(PresenceViewsTest, PushedOnlyWhenMoreThanSeenChanged) {
  const Json contact = add_contact(Json::array({{{"id", "pc"}, {"app", "veko"}}}));
  presence_on_status(node(), contact, "pc", Json{{"pri", 3}}, true);
  ASSERT_EQ(views().size(), 1u);
  clock_->advance(10s);
  presence_on_status(node(), contact, "pc", Json{{"pri", 3}}, true);
  presence_views_refresh(node());
  EXPECT_EQ(views().size(), 1u) << "only seen moved";
  presence_on_status(node(), contact, "pc", Json{{"pri", 1}}, true);
  ASSERT_EQ(views().size(), 2u);
  EXPECT_EQ(views()[1]["list"][0]["pri"], 1);
  clock_->advance(75s);
  presence_views_refresh(node());
  ASSERT_EQ(views().size(), 3u);
  EXPECT_EQ(views()[2]["list"][0]["online"], false);
  EXPECT_EQ(views()[2]["summary"], "offline");
}

// A status and a refresh at once send their views in the order they record them: no view
// follows an equal one, and the last one sent is the view as it stands.
TEST_F(PresenceViewsTest, PushesAtOnceSendTheirViewsInTheOrderTheyRecordThem) {
  const Json contact = add_contact(Json::array({{{"id", "pc"}, {"app", "veko"}}}));
  std::atomic<bool> done = false;
  std::thread refresher([&] {
    while (!done) presence_views_refresh(node());
  });
  for (int i = 0; i < 4000; ++i) presence_on_status(node(), contact, "pc", Json{{"pri", 1 + i % 2}}, true);
  done = true;
  refresher.join();
  const std::vector<Json> sent = views();
  ASSERT_GE(sent.size(), 2u);
  auto bare = [](Json v) {
    for (Json& e : v["list"]) e.erase("seen");
    return v;
  };
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_NE(bare(sent[i - 1]), bare(sent[i])) << "view " << i << " of " << sent.size();
  }
  EXPECT_EQ(bare(sent.back()), bare(presence_view(node(), "boris")));
}

// The command emits the view every time; with nobody on line it sends this device's
// status to the contact's devices, at most once per 30 s, and the answer refreshes it.
TEST_F(PresenceViewsTest, CommandEmitsAndProbesAContactNobodyHears) {
  peer_->set([](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "here") return Json{{"ok", true}, {"st", {{"pri", 3}, {"v", "1.0.9"}}}};
    return Json{{"ok", true}};
  });
  add_contact();
  EXPECT_FALSE(presence_contact_online(a_->node, "boris"));
  ASSERT_EQ(views().size(), 1u);
  EXPECT_EQ(views()[0]["list"][0]["online"], false);
  ASSERT_TRUE(soon([&] { return views().size() == 2; })) << "the answer's status refreshes the view";
  EXPECT_EQ(views()[1]["list"][0]["online"], true);
  EXPECT_EQ(views()[1]["list"][0]["pri"], 3);
  EXPECT_EQ(views()[1]["summary"], "always");
  EXPECT_EQ(heres_to(*peer_), 1u);

  clock_->advance(80s);
  EXPECT_FALSE(presence_contact_online(a_->node, "boris"));
  EXPECT_FALSE(presence_contact_online(a_->node, "boris"));
  EXPECT_EQ(views().size(), 4u);
  ASSERT_TRUE(soon([&] { return heres_to(*peer_) == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heres_to(*peer_), 2u) << "the second command within 30 s does not probe";

  EXPECT_EQ(presence_contact_online(a_->node, "nobody"), std::optional<std::string>("такого контакта нет"));
}

TEST_F(PresenceViewsTest, EmptyContactIsUnknownAndStealthSendsNothing) {
  ASSERT_OK(contacts_save(node(), ContactList{Json{{"id", "boris"}, {"state", "active"}, {"endpoint", ""}}}));
  EXPECT_FALSE(presence_contact_online(a_->node, "boris"));
  ASSERT_EQ(views().size(), 1u);
  EXPECT_EQ(views()[0], (Json{{"type", "comm_devices"}, {"id", "boris"}, {"summary", "unknown"}, {"family", false},
                              {"list", Json::array()}}));

  add_contact();
  {
    std::lock_guard lock(node().sec_mu);
    node().sec.stealth.emplace();
  }
  clock_->advance(31s);
  EXPECT_FALSE(presence_contact_online(a_->node, "boris"));
  EXPECT_EQ(views().size(), 2u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heres_to(*peer_), 0u);
}

TEST(PresencePingDueTest, OnLineDevicesWithoutARecentHereOfTheirOwn) {
  const uint64_t now = 1'000'000;
  std::map<std::string, PresenceEntry, std::less<>> table;
  table["a"] = {"c1", {}, now - 1000, now - 25'000};    // here 25 s ago: due
  table["b"] = {"c1", {}, now - 1000, now - 20'000};    // here 20 s ago: not
  table["c"] = {"c2", {}, now - 80'000, 0};             // heard 80 s ago: not
  table["d"] = {"c2", {}, now - 74'999, 0};             // never sent here: due
  table["e"] = {"c3", {}, now + 5000, now + 5000};      // in the future: age 0, not
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(presence_ping_due(table, now), (Pairs{{"c1", "a"}, {"c2", "d"}}));
}

}  // namespace
}  // namespace korvel
