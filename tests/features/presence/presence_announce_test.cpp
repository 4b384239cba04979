// The presence task on the manual clock: this device's status is announced when it
// changed against the last announced one and every 5 minutes, the contact devices in
// touch are pinged in the quiet ticks, and stealth mode or a closed local Cloud leaves
// only the view refresh.
#include <functional>

#include <gtest/gtest.h>

#include "core/vault.h"
#include "features/devices/devices.h"
#include "tests/features/presence/presence_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class PresenceAnnounceTest : public testing::PresenceFixture {
 protected:
  void battery(uint64_t percent) {
    battery_report(node(), true, percent, false);
    hw_set_link_override(node(), "wifi");
  }
  size_t announced(std::string_view reason) {
    return lines_with(fmt::format("контактам ({})", reason)).size();
  }
  void stealth_on() {
    std::lock_guard lock(node().sec_mu);
    node().sec.stealth.emplace();
  }
  void pause_leaves_only_the_views(const std::function<void()>& pause) {
    const Json contact = add_contact();
    presence_on_status(node(), contact, peer_->id(), Json{{"pri", 3}}, false);
    ASSERT_EQ(views().size(), 1u);
    pause();
    const size_t lines = lines_with("«я на связи» — ").size();
    const size_t heres = heres_to(*peer_);
    battery(10);
    ASSERT_TRUE(until([&] { return views().size() == 2; }, 120)) << "the view turns off line";
    EXPECT_EQ(views()[1]["list"][0]["online"], false);
    pass(310);
    EXPECT_EQ(lines_with("«я на связи» — ").size(), lines);
    EXPECT_EQ(heres_to(*peer_), heres);
  }
};

TEST_F(PresenceAnnounceTest, AnnouncesWhenChangedAndEveryFiveMinutes) {
  battery(50);
  ASSERT_TRUE(until([&] { return announced("статус изменился") == 1; }, 40));
  // The change test looks at the last announced status, not at the previous tick.
  battery(52);
  pass(31);
  battery(54);
  pass(31);
  EXPECT_EQ(announced("статус изменился"), 1u) << "four points below the announced 50";
  battery(55);
  ASSERT_TRUE(until([&] { return announced("статус изменился") == 2; }, 40));

  ASSERT_TRUE(until([&] { return announced("раз в 5 минут") == 1; }, 330));
  pass(265);
  EXPECT_EQ(announced("раз в 5 минут"), 1u);
  ASSERT_TRUE(until([&] { return announced("раз в 5 минут") == 2; }, 70));
  EXPECT_EQ(announced("статус изменился"), 2u);
}

// A device that answers keeps being pinged about once per tick; one that stops
// answering is no longer pinged once it was silent for 75 s; a contact that is no longer
// active is not pinged at all.
TEST_F(PresenceAnnounceTest, PingsDevicesInTouchUntilTheyFallSilent) {
  battery(80);
  ASSERT_TRUE(until([&] { return announced("статус изменился") == 1; }, 40));
  peer_->set([](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "here") return Json{{"ok", true}, {"st", {{"pri", 3}, {"v", "1.0.9"}}}};
    return Json{{"ok", true}};
  });
  Json contact = add_contact();
  const size_t before = heres_to(*peer_);
  presence_on_status(node(), contact, peer_->id(), Json{{"pri", 3}}, false);
  const auto seen = [&] {
    auto e = entry(peer_->id());
    return e ? e->seen : uint64_t{0};
  };
  for (size_t n = 1; n <= 3; ++n) {
    const uint64_t heard = seen();
    ASSERT_TRUE(until([&] { return heres_to(*peer_) >= before + n; }, 40)) << "pinged tick after tick";
    // Each answer is taken in before the clock moves on: a clock running ahead of the
    // answers on a loaded machine would make the device look silent for 75 s.
    ASSERT_TRUE(soon([&] { return seen() > heard; })) << "the answer to ping " << n << " was not taken in";
  }
  const Json ping = peer_->requests().back();
  EXPECT_EQ(ping["st"], (Json{{"pri", 2}, {"v", "1.0.9"}})) << ping.dump();

  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"error", "занято"}}; });
  pass(110);
  const size_t silent = heres_to(*peer_);
  pass(65);
  EXPECT_EQ(heres_to(*peer_), silent) << "silent for more than 75 s";

  // Heard again, but the contact is blocked now.
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"ok", true}}; });
  contact = add_contact(nullptr, Json{{"blocked", true}});
  presence_on_status(node(), contact, peer_->id(), Json{{"pri", 3}}, false);
  pass(65);
  EXPECT_EQ(heres_to(*peer_), silent);
}

// The views look again only at the ticks, 30 s apart: three devices heard 10 s apart,
// whose 75 s of silence end within 20 s, go off line in at most two view changes, each
// between 75 s and one tick after it was last heard.
TEST_F(PresenceAnnounceTest, DevicesGoOffLineInTheViewsAtTheTicks) {
  const std::vector<std::string> ids{"d1", "d2", "d3"};
  Json devices = Json::array();
  for (const auto& id : ids) devices.push_back(Json{{"id", id}, {"app", "veko"}});
  const Json contact = add_contact(devices);
  const auto online = [&](size_t i) {
    const std::vector<Json> v = views();
    return !v.empty() && v.back()["list"][i]["online"] == true;
  };
  std::vector<MonoTime> heard;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) pass(10);
    heard.push_back(clock_->mono_now());
    presence_on_status(node(), contact, ids[i], Json{{"pri", 3}}, false);
    ASSERT_TRUE(soon([&] { return online(i); })) << ids[i];
  }
  const size_t before = views().size();
  std::vector<std::optional<MonoTime>> off(ids.size());
  for (int s = 0; s < 140 && !(off[0] && off[1] && off[2]); ++s) {
    pass(1);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!off[i] && !online(i)) off[i] = clock_->mono_now();
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(off[i].has_value()) << ids[i] << " never went off line";
    EXPECT_GE(*off[i] - heard[i], 75s) << ids[i];
    EXPECT_LE(*off[i] - heard[i], 75s + kPresenceTick + 10s) << ids[i];
  }
  EXPECT_LE(views().size() - before, 2u) << "the views changed between the ticks";
}

// Stealth mode and a closed local Cloud each leave a tick nothing but the view refresh.
TEST_F(PresenceAnnounceTest, StealthTicksAnnounceAndPingNothingButViewsRefresh) {
  pause_leaves_only_the_views([this] { stealth_on(); });
}

TEST_F(PresenceAnnounceTest, ClosedCloudTicksAnnounceAndPingNothingButViewsRefresh) {
  // A locked device keeps its Cloud closed: nothing opens it again on demand.
  pause_leaves_only_the_views([this] {
    {
      std::lock_guard lock(node().sec_mu);
      node().sec.locked = true;
    }
    vault_lock(*node().vault);
  });
}

}  // namespace
}  // namespace korvel
