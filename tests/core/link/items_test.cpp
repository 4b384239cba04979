/*
 * Pins the JSON entries that describe devices, files and sets, and the journal line written when a
 * chat is cleared. The device tests share one Fixture, whose records and context are chosen so
 * that each entry shows a different rule: own device, checked peer, headless server, removed
 * record, record without a check. The link state builder keeps this device in its list and uses
 * shared names, while the link status builder leaves it out and uses the names in the records.
 */
#include "core/link/items.h"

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

// Sets just the fields the tests need; the rest keep their DevRec defaults, and the full dump of
// the "never" record depends on those.
DevRec dev(std::string id, std::string name) {
  DevRec r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.kind = "laptop";
  r.ver = 1;
  return r;
}

// The tests pick entries by position, so a record added or moved in recs shifts the indexes they
// use.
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
    // A fixed instant instead of the real clock, so the ages computed from ctx.now are exact.
    auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    ctx.now = t0 + 90s;
    ctx.own_id = "me";
    // Shared names by device id: one replaces the record's name, the other is empty and must not.
    ctx.names = {{"peer", "Рабочий"}, {"srv", ""}};
    ctx.shared_version = 10;
    ctx.settings_max_ts = 3;
    ctx.own_device_ids = {"peer"};
    ctx.checks["peer"] = LinkCheckView{"напрямую", "", true, 12.5, t0};
    ctx.checks["srv"] = LinkCheckView{"через relay", "нет ответа", false, std::numeric_limits<double>::infinity(),
                                      t0 + 100s};  // checked "after" now: 0 seconds ago
  }
};

TEST(ItemsTest, LinkStateDeviceEntries) {
  Fixture f;
  auto items = link_state_device_json(f.recs, f.ctx);
  ASSERT_EQ(items.size(), 4u);  // the removed record is left out
  const auto& me = items[0];
  EXPECT_EQ(me["me"], true);
  // Its sync of 1 is behind shared_version 10, yet this device is not reported as waiting for
  // itself.
  EXPECT_EQ(me["sync_pending"], false);
  EXPECT_EQ(me["direct"], false);
  const auto& peer = items[1];
  EXPECT_FALSE(peer.contains("wake_id"));
  EXPECT_FALSE(peer.contains("wake_key"));
  // The wake id and key stay out of the entry; their presence is told only by this flag, which is
  // false for the "never" record that has neither.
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
  // Its sync is 5, the same as the peer's: behind 10 but not behind 3, so the choice of the value
  // to compare with decides the result.
  EXPECT_EQ(srv["sync_pending"], false);    // headless: compared with settings_max_ts 3
  // JSON has no infinity, so an infinite round trip becomes null. A device without a check shows 0
  // instead, as the dump below has it.
  EXPECT_TRUE(srv["rtt_ms"].is_null());     // not finite
  EXPECT_EQ(srv["error"], "нет ответа");
  EXPECT_EQ(json::dump_compact(items[3]),
            R"({"active":false,"auto_lock_min":0,"checked":false,"direct":false,"error":"","exit":false,)"
            R"("id":"never","kind":"laptop","kind_fixed":false,"locked":false,"locked_by":"","me":false,)"
            R"("name":"Планшет","ok":false,"parent":"","path":"","pin":false,"platform":"","removed":false,)"
            R"("retention_days":0,"rtt_ms":0,"sync_pending":false,"ver":1,"via":"","wake":false})");
}

TEST(ItemsTest, LinkStatusDeviceEntries) {
  Fixture f;
  auto items = link_status_device_json(f.recs, f.ctx);
  ASSERT_EQ(items.size(), 3u);  // neither this device nor the removed one
  EXPECT_EQ(items[0]["name"], "Ноутбук");  // the record's own name
  // The check was made at t0 and now is t0 + 90 s.
  EXPECT_EQ(items[0]["ago_s"], 90);
  // Here the check lies 10 seconds ahead of now, and the age stops at 0 instead of going negative.
  // The device without a check gets null, which keeps "not checked" apart from "just checked".
  EXPECT_EQ(items[1]["ago_s"], 0);
  EXPECT_EQ(json::dump_compact(items[2]),
            R"({"ago_s":null,"direct":false,"error":"","kind":"laptop","name":"Планшет","ok":false,"path":"","rtt_ms":0})");
}

struct Entry {
  std::string id, name;
  uint64_t size = 0, at = 0;
  bool download = false;
  std::string url;
  bool content = false;
  std::vector<std::string> done;
};

TEST(ItemsTest, DownloadsStopAtTheRemainingCount) {
  std::vector<Entry> entries;
  // Six of every seven entries are downloads, 600 in all, so the limit of 500 is reached at entry
  // 583 with downloads still left over.
  for (int i = 0; i < 700; ++i) {
    Entry e{std::to_string(i), "f" + std::to_string(i), 10, 20, i % 7 != 0, "http://x", i % 2 == 0, {}};
    if (i == 1) e.done = {"a", "b"};
    entries.push_back(e);
  }
  size_t remaining = 500;
  auto items = download_item_json(entries, [](const std::string& id) { return "dev-" + id; }, remaining);
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(items[0]["id"], "1");  // entry 0 is not a download and does not count
  EXPECT_EQ(json::dump_compact(items[0]),
            R"({"at":20,"id":"1","local":false,"name":"f1","nodes":["dev-a","dev-b"],"size":10,"url":"http://x"})");
  EXPECT_EQ(items[1]["nodes"], nlohmann::json::array());
  // Shows that the order of the entries is kept; std::stoi is needed because ids compared as text
  // would put "10" before "9".
  for (size_t i = 1; i < items.size(); ++i) EXPECT_LT(std::stoi(items[i - 1]["id"].get<std::string>()), std::stoi(items[i]["id"].get<std::string>()));
}

TEST(ItemsTest, LocalFilesOnlyWithContentAndCategory) {
  // Only "1" and "4" qualify: "2" has no content and "3" is a video. Being a download does not
  // exclude "4".
  std::vector<Entry> entries = {{"1", "a.jpg", 1, 2, false, "", true, {}},
                                {"2", "b.jpg", 1, 2, false, "", false, {}},
                                {"3", "c.mp4", 1, 2, false, "", true, {}},
                                {"4", "d.jpg", 3, 4, true, "", true, {}}};
  auto category = [](const std::string& n) { return n.ends_with(".jpg") ? "photo" : "video"; };
  size_t remaining = 10;
  auto items = local_file_item_json(entries, "photo", category, remaining);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(remaining, 8u);
  EXPECT_EQ(json::dump_compact(items[1]), R"({"at":4,"local":true,"name":"d.jpg","size":3,"thumb":""})");
  // Two entries qualify but the count allows one, so the list stops there.
  size_t one = 1;
  EXPECT_EQ(local_file_item_json(entries, "photo", category, one).size(), 1u);
}

TEST(ItemsTest, SetItems) {
  // The second name is an object, which must come out as an object and not as text.
  auto items = set_item_json("Ноутбук", {nlohmann::json("Лето"), nlohmann::json({{"x", 1}})});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::dump_compact(items[0]), R"({"device":"Ноутбук","name":"Лето"})");
  EXPECT_EQ(items[1]["name"]["x"], 1);
}

TEST(ItemsTest, ChatClearLogsOnlyOnSuccess) {
  std::vector<std::string> log;
  auto append = [&](std::string_view line) { log.emplace_back(line); };
  auto ok = [](std::string_view) -> Status { return {}; };
  auto bad = [](std::string_view) -> Status { return fail(ErrorKind::kNotFound, "нет такой переписки"); };
  // The error of the clearing step is handed back as it is, and append is not called.
  EXPECT_EQ(chat_clear_logged("0123456789abcdef", bad, append).error().message(), "нет такой переписки");
  EXPECT_TRUE(log.empty());
  ASSERT_OK(chat_clear_logged("0123456789abcdef", ok, append));
  ASSERT_OK(chat_clear_logged("abc", ok, append));
  // The id is cut to its first ten characters; the ellipsis is added even to "abc", which was not
  // shortened.
  EXPECT_EQ(log, (std::vector<std::string>{"0123456789…: переписка очищена", "abc…: переписка очищена"}));
}

}  // namespace
}  // namespace korvel
