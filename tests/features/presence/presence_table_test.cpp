// The presence table: what a contact's device said is checked key by key, logged when
// the device comes on line, turned into the postman's priority, and a device that never
// sent a status is probed at most once per 30 s.
#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/node_time.h"
#include "tests/features/presence/presence_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class PresenceTableTest : public testing::PresenceFixture {
 protected:
  void SetUp() override {
    state_ = "pending";
    PresenceFixture::SetUp();
    contact_ = add_contact();
    dev_ = peer_->id();
  }
  void heard(const Json& status, bool here = false) { presence_on_status(node(), contact_, dev_, status, here); }
  std::vector<std::string> online_lines() { return lines_with("boris…: устройство "); }
  Json contact_;
  std::string dev_;
};

TEST_F(PresenceTableTest, HereCreatesTheEntryAndLogsOnceUntilSilentFor75s) {
  const uint64_t now = link_now_ms(node());
  heard(Json{{"pri", 4}, {"v", "1.0.9"}}, true);
  auto e = entry(dev_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->contact, "boris");
  EXPECT_EQ(e->seen, now);
  EXPECT_EQ(e->here_at, now);
  EXPECT_EQ(e->status, (Json{{"pri", 4}, {"v", "1.0.9"}}));
  const std::string line = "boris…: устройство " + short_id(dev_) + " на связи (приоритет 4)";
  EXPECT_EQ(online_lines(), std::vector<std::string>{line});

  clock_->advance(74'900ms);
  heard(nullptr);
  EXPECT_EQ(online_lines().size(), 1u);
  EXPECT_EQ(entry(dev_)->here_at, now) << "a request without status keeps the last own here";
  EXPECT_EQ(entry(dev_)->status["pri"], 4) << "and the last status";
  clock_->advance(75s);
  heard(nullptr);
  EXPECT_EQ(online_lines().size(), 2u);
  EXPECT_EQ(online_lines()[1], "boris…: устройство " + short_id(dev_) + " на связи");
}

// Bad keys are dropped one by one; the log line still tells the priority as it came.
TEST_F(PresenceTableTest, ReceivedKeysPassTheirChecks) {
  struct Case {
    Json received, stored;
  } cases[] = {
      {{{"pri", 7}, {"link", "WiFi"}, {"v", "1.a"}, {"battery", 101}, {"charging", 1}, {"active", true}},
       {{"active", true}}},
      {{{"pri", 5}, {"link", "cellular"}, {"v", "10.2.33"}, {"battery", 0}, {"charging", false}, {"active", false}},
       {{"pri", 5}, {"link", "cellular"}, {"v", "10.2.33"}, {"battery", 0}, {"charging", false}, {"active", false}}},
      {{{"pri", 0}, {"v", ""}, {"battery", -1}, {"x", 1}}, Json::object()},
      {{{"pri", 2.0}, {"v", "12345678901234567"}, {"battery", 50.5}, {"link", 3}}, Json::object()},
      {"here", Json::object()},
  };
  // The last case starts a probe; its answer must not land in the table meanwhile.
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"ok", true}}; });
  for (const Case& c : cases) {
    presence_on_status(node(), contact_, dev_, c.received, true);
    EXPECT_EQ(entry(dev_)->status, c.stored) << c.received.dump();
  }
  EXPECT_EQ(online_lines(),
            std::vector<std::string>{"boris…: устройство " + short_id(dev_) + " на связи (приоритет 7)"});
}

// The line of a device heard anew: "{}: устройство {} на связи{}", the suffix
// " (приоритет N)" holding the received "pri" whenever it is a non-negative integer, as
// received and before the checks, and nothing otherwise.
TEST_F(PresenceTableTest, TheOnlineLineTellsThePriorityAsReceived) {
  struct Case {
    Json received;
    std::string suffix;
  } cases[] = {
      {{{"pri", 4}}, " (приоритет 4)"},
      {{{"pri", 5}, {"link", "wifi"}}, " (приоритет 5)"},
      {{{"pri", 1}}, " (приоритет 1)"},
      {{{"pri", 0}}, " (приоритет 0)"},
      {{{"pri", 7}}, " (приоритет 7)"},
      {{{"pri", 12}}, " (приоритет 12)"},
      {{{"pri", -1}}, ""},
      {{{"pri", 2.0}}, ""},
      {{{"pri", "4"}}, ""},
      {{{"v", "1.0.9"}}, ""},
      {Json::object(), ""},
      {nullptr, ""},
  };
  // A device without a priority is probed; its answer must not add a line meanwhile.
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"ok", true}}; });
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    clock_->advance(75s);
    presence_on_status(node(), contact_, dev_, c.received, false);
    expected.push_back("boris…: устройство " + short_id(dev_) + " на связи" + c.suffix);
  }
  EXPECT_EQ(online_lines(), expected);
}

TEST_F(PresenceTableTest, PriorityFromTheStoredStatus) {
  EXPECT_EQ(presence_device_priority(node(), dev_), 9) << "never heard";
  for (auto [pri, expected] : std::vector<std::pair<int, int>>{{5, 1}, {4, 2}, {3, 3}, {2, 4}, {1, 5}}) {
    heard(Json{{"pri", pri}});
    EXPECT_EQ(presence_device_priority(node(), dev_), expected) << pri;
  }
  heard(Json{{"v", "1.0"}});
  EXPECT_EQ(presence_device_priority(node(), dev_), 6) << "heard, without pri";
  clock_->advance(74'999ms);
  EXPECT_EQ(presence_device_priority(node(), dev_), 6);
  clock_->advance(1ms);
  EXPECT_EQ(presence_device_priority(node(), dev_), 9) << "75 s of silence";
  heard(Json{{"pri", 3}});
  clock_->set_wall(clock_->wall_now() - 10min);
  EXPECT_EQ(presence_device_priority(node(), dev_), 3) << "a clock set back still counts as heard";
}

TEST_F(PresenceTableTest, DeviceWithoutStatusIsProbedAtMostOncePer30s) {
  peer_->set([](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "here") return Json{{"ok", true}, {"st", {{"pri", 3}, {"v", "1.0.9"}}}};
    return Json{{"ok", true}};
  });
  heard(nullptr);
  ASSERT_TRUE(soon([&] { return heres_to(*peer_) == 1; }));
  const Json probe = peer_->requests()[0];
  EXPECT_EQ(probe["st"], (Json{{"pri", 4}, {"v", "1.0.9"}})) << probe.dump();
  ASSERT_TRUE(soon([&] { return entry(dev_)->status.contains("pri"); })) << "the answer's status is taken";
  EXPECT_EQ(entry(dev_)->here_at, 0u) << "an answer is no here of the device's own";

  // A device whose stored status has pri is not probed again.
  heard(nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heres_to(*peer_), 1u);
}

TEST_F(PresenceTableTest, ProbeThrottleAndAnswersWithoutStatus) {
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"ok", true}}; });
  heard(nullptr);
  ASSERT_TRUE(soon([&] { return heres_to(*peer_) == 1; }));
  clock_->advance(29s);
  heard(nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heres_to(*peer_), 1u) << "within 30 s";
  clock_->advance(1s);
  heard(nullptr);
  ASSERT_TRUE(soon([&] { return heres_to(*peer_) == 2; }));

  // The peer answers {"ok":true} without a status: the probe changes nothing, a here
  // of this device's own refreshes seen.
  const uint64_t seen = entry(dev_)->seen;
  clock_->advance(5s);
  auto addr = contact_device_addr(contact_, dev_);
  ASSERT_TRUE(addr);
  drive(presence_probe_device(a_->node, *addr, contact_, Json{{"pri", 4}}, dev_));
  EXPECT_EQ(entry(dev_)->seen, seen);
  clock_->advance(5s);
  const uint64_t now = link_now_ms(node());
  drive(presence_send_here(a_->node, *addr, contact_, Json{{"pri", 4}}, dev_));
  EXPECT_GE(entry(dev_)->seen, now);
}

TEST_F(PresenceTableTest, MalformedCallersAreIgnored) {
  presence_on_status(node(), Json{{"id", ""}}, dev_, Json{{"pri", 3}}, true);
  presence_on_status(node(), Json{{"id", 5}}, dev_, Json{{"pri", 3}}, true);
  presence_on_status(node(), Json::array(), dev_, Json{{"pri", 3}}, true);
  presence_on_status(node(), contact_, "", Json{{"pri", 3}}, true);
  EXPECT_FALSE(entry(dev_));
  EXPECT_FALSE(entry(""));
}

}  // namespace
}  // namespace korvel
