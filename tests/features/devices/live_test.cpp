#include <mutex>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/node_time.h"
#include "core/link/own_record.h"
#include "features/devices/devices.h"
#include "features/devices/devices_internal.h"
#include "platform/p2p/ticket.h"
#include "tests/features/devices/devices_test_util.h"
#include "tests/support/wake_service.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::eventually;

asio::awaitable<std::optional<p2p::Connection>> cached(Link node, std::string id) {
  auto guard = co_await node->conn_cache_mu.lock();
  auto it = node->conn_cache.find(id);
  if (it == node->conn_cache.end()) co_return std::nullopt;
  co_return it->second;
}

// What a phone received: the sender and the message.
struct Received {
  std::string from;
  Json req;
};

// Two computers (A and B, both of the stationary kind "desktop") and a phone, each with
// its own endpoint on 127.0.0.1. The phone is a bare node that only records "live"; the
// computers know it as kind "phone".
class LiveTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    mem_a_.facts->set({true, 40, false}, 0, "wired");
    mem_b_.facts->set({false, std::nullopt, false}, 0, "wired");
    a_ = &device("Стол А", testing::devices_options(mem_a_.options()));
    b_ = &device("Стол Б", testing::devices_options(mem_b_.options()));
    phone_ = bare_node();
    // The phone serves "live" by the rule the devices feature declares for it.
    (void)phone_->kinds.add(LinkKind{"live", KindSender::kOwn, false,
                                     [got = got_, mu = mu_](LinkRequest& r) -> asio::awaitable<Result<Json>> {
                                       std::lock_guard lock(*mu);
                                       got->push_back({r.peer, r.req});
                                       co_return Json{{"ok", true}};
                                     }});
    testing::pair_in_memory(*a_, *b_, true);
    for (testing::TestDevice* d : {a_, b_}) {
      refresh_own_record(d->node);
      std::lock_guard lock(d->node->peers_mu);
      d->node->peers.push_back(Peer{own_id(*phone_), "Телефон", "Android", p2p::Ticket::format(phone_->endpoint.node_addr())});
    }
    for (testing::TestDevice* d : {a_, b_}) {
      std::lock_guard lock(phone_->peers_mu);
      phone_->peers.push_back(Peer{own_id(*d->node), device_name(*d->node), "Linux",
                                   p2p::Ticket::format(d->node->endpoint.node_addr())});
    }
    know(*a_->node, *b_->node);
    know(*b_->node, *a_->node);
    DevRec phone_rec;
    phone_rec.id = own_id(*phone_);
    phone_rec.name = "Телефон";
    phone_rec.kind = "phone";
    phone_rec.platform = "Android";
    phone_rec.ver = 1;
    for (testing::TestDevice* d : {a_, b_}) {
      std::lock_guard lock(d->node->topo_mu);
      d->node->topo[phone_rec.id] = phone_rec;
    }
  }

  static void know(LinkNode& who, LinkNode& other) {
    DevRec rec;
    {
      std::lock_guard lock(other.topo_mu);
      rec = other.topo.at(own_id(other));
    }
    std::lock_guard lock(who.topo_mu);
    who.topo[rec.id] = rec;
  }

  // The live table entry of `about` on `on`.
  static LiveEntry entry(LinkNode& on, LinkNode& about) {
    DevicesState& st = devices_state(on);
    std::lock_guard lock(st.table_mu);
    auto it = st.table.find(own_id(about));
    return it == st.table.end() ? LiveEntry{} : it->second;
  }

  std::vector<Received> phone_got() const {
    std::lock_guard lock(*mu_);
    return *got_;
  }
  // The messages the phone got from `sender`, with or without an origin.
  std::vector<Json> phone_from(LinkNode& sender, bool relayed) const {
    std::vector<Json> out;
    for (const auto& r : phone_got()) {
      if (r.from == own_id(sender) && r.req.contains("origin") == relayed) out.push_back(r.req);
    }
    return out;
  }

  // Moves the test clock 1 s on every 100 ms until `cond` holds.
  bool ticking_until(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually(cond, limit, [this] { clock_->advance(std::chrono::seconds(1)); });
  }

  testing::JournalLog journal_;
  testing::MemoryDevices mem_a_, mem_b_;
  testing::TestDevice* a_ = nullptr;
  testing::TestDevice* b_ = nullptr;
  Link phone_;
  std::shared_ptr<std::vector<Received>> got_ = std::make_shared<std::vector<Received>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

TEST_F(LiveTest, HeartbeatsReachComputersAndChangesReachThePhone) {
  LinkNode& a = *a_->node;
  LinkNode& b = *b_->node;
  ASSERT_TRUE(ticking_until([&] { return entry(b, a).seq >= 2; }));
  auto first = rt_->block_on(cached(a_->node, own_id(b)));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(ticking_until([&] { return entry(b, a).seq >= 6 && entry(a, b).seq >= 6; }));
  // The heartbeats went over the one cached connection.
  auto later = rt_->block_on(cached(a_->node, own_id(b)));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(*first == *later);
  // Every second a new heartbeat; the phone heard A once, when its record was new, with
  // "every" 0, and B's relay of that first record.
  auto direct = phone_from(a, false);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0]["seq"], 1);
  EXPECT_EQ(direct[0]["every"], 0);
  EXPECT_EQ(direct[0]["battery"], 40);
  EXPECT_EQ(entry(b, a).record["every"], 1000);
  EXPECT_EQ(entry(b, a).record["use"], "idle");
  EXPECT_EQ(entry(b, a).record["link"], "wired");

  // A move of 3 points reaches the computers with the next heartbeat only.
  mem_a_.facts->set({true, 43, false}, 0, "wired");
  ASSERT_TRUE(ticking_until([&] { return entry(b, a).record.value("battery", 0) == 43; }));
  EXPECT_EQ(phone_from(a, false).size(), 1u);
  // A move of 5 points is a change: the phone hears it at once.
  mem_a_.facts->set({true, 48, false}, 0, "wired");
  ASSERT_TRUE(ticking_until([&] { return phone_from(a, false).size() == 2; }));
  Json change = phone_from(a, false).back();
  EXPECT_EQ(change["battery"], 48);
  EXPECT_EQ(change["every"], 0);
  EXPECT_GT(change["seq"].get<uint64_t>(), 6u);

  // Each computer shows the other live, and itself with "me".
  auto views = a_->events->of("dev_live");
  bool b_live = false, me = false;
  for (const auto& v : views) {
    if (v["id"] == own_id(b) && v["state"] == "live") b_live = true;
    if (v["id"] == own_id(a) && v.value("me", false)) me = true;
  }
  EXPECT_TRUE(b_live);
  EXPECT_TRUE(me);
}

TEST_F(LiveTest, SilencedDeviceLeavesTheLiveState) {
  LinkNode& a = *a_->node;
  const std::string b_id = own_id(*b_->node);
  ASSERT_TRUE(ticking_until([&] { return entry(a, *b_->node).seq >= 3; }));
  const uint64_t last_seen = entry(a, *b_->node).seen;
  stop(*b_);
  auto gone = [&]() -> std::optional<Json> {
    for (const auto& v : a_->events->of("dev_live")) {
      if (v["id"] == b_id && v["state"] != "live") return v;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(ticking_until([&] { return gone().has_value(); }));
  // B was idle (not on screen) when it fell silent: asleep, not lost.
  EXPECT_EQ((*gone())["state"], "sleep");
  const uint64_t shown_after = link_now_ms(a) - last_seen;
  EXPECT_GT(shown_after, 3000u);
  EXPECT_LE(shown_after, 10000u);
}

TEST_F(LiveTest, StationaryDeviceRelaysAnEventWithItsOrigin) {
  LinkNode& a = *a_->node;
  LinkNode& b = *b_->node;
  ASSERT_TRUE(ticking_until([&] { return entry(b, a).seq >= 2 && entry(a, b).seq >= 2; }));
  spawn(a.executor, live_local_event(a_->node, "sleep"), "test event");
  auto relayed = [&]() -> std::optional<Json> {
    for (const auto& m : phone_from(b, true)) {
      if (m["origin"] == own_id(a) && m.value("ev", "") == "sleep") return m;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(ticking_until([&] { return relayed().has_value(); }));
  EXPECT_EQ((*relayed())["use"], "sleep");
  EXPECT_EQ((*relayed())["every"], 0);
  // The phone also heard A itself; B wrote the event into its journal.
  bool direct = false;
  for (const auto& m : phone_from(a, false)) direct = direct || m.value("ev", "") == "sleep";
  EXPECT_TRUE(direct);
  EXPECT_TRUE(eventually([&] { return journal_.count(fmt::format("«{}» уходит в сон", device_name_of(b, own_id(a)))) == 1; }));
  EXPECT_EQ(journal_.count("Это устройство уходит в сон"), 1);
  // A's later heartbeats no longer carry the event, but still the sleep state.
  ASSERT_TRUE(ticking_until([&] { return !entry(b, a).record.contains("ev"); }));
  EXPECT_EQ(entry(b, a).record["use"], "sleep");
}

// A stationary device notes any event name it is told (one outside the five as the
// device's name alone) and passes the request on as it came, extra members included.
TEST_F(LiveTest, EventOutsideTheFiveIsJournalledAndTheRequestRelayedAsItCame) {
  LinkNode& a = *a_->node;
  LinkNode& b = *b_->node;
  // A state that differs from what B holds of A, so that the phone is told too.
  const Json req{{"t", "live"}, {"boot", "other-run"}, {"seq", 0}, {"ev", "dance"}, {"use", "sleep"}, {"x", 1}};
  EXPECT_EQ(drive(live_serve_event(b_->node, own_id(a), req)), (Json{{"ok", true}}));
  EXPECT_EQ(journal_.count(fmt::format("«{}» ", device_name_of(b, own_id(a)))), 1);
  auto relayed = [&]() -> std::optional<Json> {
    for (const auto& m : phone_from(b, true)) {
      if (m.value("ev", "") == "dance") return m;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return relayed().has_value(); }));
  Json expected = req;
  expected["origin"] = own_id(a);
  expected["every"] = 0;
  EXPECT_EQ(*relayed(), expected);
}

TEST_F(LiveTest, ProbeAsksForTheLiveRecord) {
  LinkNode& a = *a_->node;
  live_probe_device(a_->node, own_id(*b_->node));
  ASSERT_TRUE(ticking_until([&] { return !a_->events->of("dev_probe").empty(); }));
  EXPECT_EQ(a_->events->of("dev_probe")[0]["status"], "ok");
  EXPECT_EQ(entry(a, *b_->node).record["link"], "wired");
  live_probe_device(a_->node, "");
  ASSERT_TRUE(ticking_until([&] { return a_->events->of("dev_probe").size() == 2; }));
  EXPECT_EQ(a_->events->of("dev_probe")[1]["status"], "no_answer");
}

// A phone that does not answer the probe is pushed awake through the default server's
// wake service when its record carries a wake pair and it is not in stealth mode, and
// the status tells which happened. The push of a probe is never held back by the gap
// between ordinary pushes.
TEST_F(LiveTest, ProbeOfASilentPhoneAsksTheWakeServiceForAPush) {
  testing::WakeServiceStandIn service(*rt_);
  service.start();
  const std::string phone = own_id(*phone_);
  const std::string wake_id(32, 'a'), wake_key(64, 'b');
  struct Case {
    const char* what;
    bool pair;
    bool stealth;
    const char* status;
    size_t wakes;  // pushes asked for so far
  };
  const Case cases[] = {
      {"без пары", false, false, "no_answer", 0},
      {"в режиме невидимки", true, true, "no_answer", 0},
      {"с парой", true, false, "woken", 1},
      {"с парой, сразу ещё раз", true, false, "woken", 2},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard lock(a_->node->topo_mu);
      DevRec& rec = a_->node->topo.at(phone);
      rec.wake_id = c.pair ? wake_id : "";
      rec.wake_key = c.pair ? wake_key : "";
      rec.stealth = c.stealth;
      rec.ver = (uint64_t{1} << 62) + n++;  // above any copy of the record B may send
    }
    a_->events->clear();
    spawn(rt_->executor(), live_probe_task(a_->node, phone), "test probe");
    ASSERT_TRUE(eventually([&] { return !a_->events->of("dev_probe").empty(); }, std::chrono::seconds(20))) << c.what;
    EXPECT_EQ(a_->events->of("dev_probe")[0], (Json{{"type", "dev_probe"}, {"id", phone}, {"status", c.status}}))
        << c.what;
    EXPECT_TRUE(eventually([&] { return service.requests_of("wake").size() == c.wakes; }, std::chrono::seconds(20)))
        << c.what;
  }
  const auto wakes = service.requests_of("wake");
  ASSERT_EQ(wakes.size(), 2u);
  for (const Json& r : wakes) EXPECT_EQ(r, (Json{{"id", wake_id}, {"key", wake_key}, {"t", "wake"}}));
}

}  // namespace
}  // namespace korvel
