/*
 * Feeds one fixed set of records and one context to two JSON builders and checks the entries. Both
 * builders keep the record order and only leave entries out, so the tests pick results by index;
 * adding or moving a record in Fixture shifts those indexes.
 */
#include "core/link/device_items.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

DevRec dev(std::string id, std::string name) {
  DevRec r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.kind = "laptop";
  r.ver = 1;
  return r;
}

struct Fixture {
  std::vector<DevRec> recs;
  DeviceContext ctx;
  Fixture() {
    DevRec me = dev("me", "Я");
    me.sync = 1;
    DevRec peer = dev("peer", "Ноутбук");
    peer.wake_id = "w";
    peer.wake_key = "k";
    peer.sync = 5;
    DevRec server = dev("srv", "NAS");
    server.headless = true;
    server.sync = 5;
    DevRec gone = dev("gone", "old");
    gone.removed = true;
    DevRec never = dev("never", "Планшет");
    recs = {me, peer, server, gone, never};
    // Times hang on a fixed base rather than the real clock, which makes ages exact: the peer was
    // checked at t0 and now is t0 + 90 s, so its age is 90.
    auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    ctx.now = t0 + 90s;
    ctx.own_id = "me";
    ctx.names = {{"peer", "Рабочий"}, {"srv", ""}};
    // The peer and the server both have sync 5, between the two limits: behind for the peer (5 <
    // 10), up to date for the headless server (5 is not below 3).
    ctx.shared_version = 10;
    ctx.settings_max_ts = 3;
    ctx.own_device_ids = {"peer"};
    ctx.checks["peer"] = LinkCheckView{"напрямую", "", true, 12.5, t0};
    ctx.checks["srv"] = LinkCheckView{"через relay", "нет ответа", false, std::numeric_limits<double>::infinity(),
                                      t0 + 100s};  // checked "after" now: 0 seconds ago
  }
};

TEST(DeviceItemsTest, LinkStateDeviceEntries) {
  Fixture f;
  auto items = link_state_device_json(f.recs, f.ctx);
  ASSERT_EQ(items.size(), 4u);  // the removed record is left out
  const auto& me = items[0];
  EXPECT_EQ(me["me"], true);
  // This device has sync 1, also below 10, yet it is not reported as waiting.
  EXPECT_EQ(me["sync_pending"], false);
  EXPECT_EQ(me["direct"], false);
  const auto& peer = items[1];
  // The wake values themselves stay out of the output; only the boolean wake tells that they are
  // set.
  EXPECT_FALSE(peer.contains("wake_id"));
  EXPECT_FALSE(peer.contains("wake_key"));
  EXPECT_EQ(peer["wake"], true);
  EXPECT_EQ(peer["name"], "Рабочий");
  EXPECT_EQ(peer["sync_pending"], true);  // 5 < shared_version 10
  EXPECT_EQ(peer["direct"], true);
  EXPECT_EQ(peer["ok"], true);
  EXPECT_EQ(peer["rtt_ms"], 12.5);
  EXPECT_EQ(peer["path"], "напрямую");
  EXPECT_EQ(peer["checked"], true);
  const auto& srv = items[2];
  EXPECT_EQ(srv["name"], "NAS");            // an empty shared name does not replace it
  EXPECT_EQ(srv["sync_pending"], false);    // headless: compared with settings_max_ts 3
  EXPECT_TRUE(srv["rtt_ms"].is_null());     // not finite
  EXPECT_EQ(srv["error"], "нет ответа");
  // This device has no entry in checks, so its rtt_ms is 0 and not null as for the failed check;
  // the checked member tells the two apart.
  EXPECT_EQ(json::dump_compact(items[3]),
            R"({"active":false,"auto_lock_min":0,"checked":false,"direct":false,"error":"","exit":false,)"
            R"("id":"never","kind":"laptop","kind_fixed":false,"locked":false,"locked_by":"","me":false,)"
            R"("name":"Планшет","ok":false,"parent":"","path":"","pin":false,"platform":"","removed":false,)"
            R"("retention_days":0,"rtt_ms":0,"sync_pending":false,"ver":1,"via":"","wake":false})");
}

TEST(DeviceItemsTest, LinkStatusDeviceEntries) {
  Fixture f;
  auto items = link_status_device_json(f.recs, f.ctx);
  ASSERT_EQ(items.size(), 3u);  // neither this device nor the removed one
  EXPECT_EQ(items[0]["name"], "Ноутбук");  // the record's own name
  EXPECT_EQ(items[0]["ago_s"], 90);
  // The check lies 10 seconds ahead of now, and the negative age is raised to 0.
  EXPECT_EQ(items[1]["ago_s"], 0);
  // Without a check the age is null, so it cannot be mistaken for a check made just now.
  EXPECT_EQ(json::dump_compact(items[2]),
            R"({"ago_s":null,"direct":false,"error":"","kind":"laptop","name":"Планшет","ok":false,"path":"","rtt_ms":0})");
}

}  // namespace
}  // namespace korvel
