#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "features/devices/devices.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

DevRec rec(std::string id, std::string name) {
  DevRec r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.kind = "desktop";
  return r;
}

TEST(DeviceEntryTest, FromRecordNamesAndChecks) {
  DevRec removed = rec("r", "Старый");
  removed.removed = true;
  EXPECT_FALSE(device_entry(removed, "me", {}, {}).has_value());

  auto bare = device_entry(rec("x", "Стол"), "me", {{"x", ""}}, {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->dump(),
            R"({"battery":null,"charging":false,"free":0,"id":"x","kind":"desktop","link":"","me":false,)"
            R"("name":"Стол","ok":false,"path":"","rtt_ms":0,"total":0,"ts":0})");

  DevRec full = rec("y", "Ноутбук");
  full.hw = Hw{"laptop", true, "wifi", std::nullopt};
  full.state = DevState{55, true, 10, 20, 30};
  LinkCheckView check;
  check.online = true;
  check.path = "напрямую";
  check.rtt_ms = 2.5;
  auto e = device_entry(full, "me", {{"y", "Рабочий"}}, {{"y", check}});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->dump(),
            R"({"battery":55,"charging":true,"free":10,"id":"y","kind":"desktop","link":"wifi","me":false,)"
            R"("name":"Рабочий","ok":true,"path":"напрямую","rtt_ms":2.5,"total":20,"ts":30})");
  check.rtt_ms = std::nan("");
  EXPECT_TRUE((*device_entry(full, "me", {}, {{"y", check}}))["rtt_ms"].is_null());
  EXPECT_EQ((*device_entry(rec("me", "Я"), "me", {}, {}))["ok"], true);
  // In stealth mode "ok" still says how its check went, and "stealth" beside it says that
  // it refuses all but the way out.
  check.rtt_ms = 2.5;
  full.stealth = true;
  e = device_entry(full, "me", {}, {{"y", check}});
  EXPECT_EQ((*e)["ok"], true);
  EXPECT_EQ((*e)["stealth"], true);
}

TEST(DeviceEntryTest, ThisDeviceFirstThenNamesCaseFolded) {
  std::vector<Json> entries = {*device_entry(rec("b", "Beta"), "z", {}, {}),
                               *device_entry(rec("a", "alpha"), "z", {}, {}),
                               *device_entry(rec("z", "Zeta"), "z", {}, {}),
                               *device_entry(rec("c", "Ёлка"), "z", {}, {}),
                               *device_entry(rec("d", "ёж"), "z", {}, {})};
  std::stable_sort(entries.begin(), entries.end(), device_entry_before);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "Beta", "ёж", "Ёлка"}));
}

// The real audio platform answers, with a list or its error, in bounded time.
TEST(PortAudioDevicesTest, ListsOrFailsInTime) {
  auto done = std::async(std::launch::async, [] {
    PortAudioDevices audio;
    auto in = audio.inputs();
    auto out = audio.outputs();
    return std::make_pair(in.has_value() || !in.error().message().empty(),
                          out.has_value() || !out.error().message().empty());
  });
  ASSERT_EQ(done.wait_for(testing::scaled(std::chrono::seconds(60))), std::future_status::ready);
  auto [in_ok, out_ok] = done.get();
  EXPECT_TRUE(in_ok);
  EXPECT_TRUE(out_ok);
}

}  // namespace
}  // namespace korvel
