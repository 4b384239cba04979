// The shared state of own devices on real nodes paired in memory, on a clock the test
// moves: a rename from one device reaches the other, the devices behind are found by
// their reported stamps, and the notice about them follows 95 s after a profile change.
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/device_requests.h"
#include "core/link/node.h"
#include "core/link/tarni.h"
#include "features/contacts/contacts.h"
#include "features/sharing/sharing.h"
#include "tests/support/link_harness.h"
#include "tests/support/profiles.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TestDevice;
using testing::eventually;

class SharedStateTest : public testing::LinkHarness {
 protected:
  static void set_online(TestDevice& on, const std::string& id, bool online) {
    std::lock_guard lock(on.node->status_mu);
    on.node->status[id].online = online;
  }
  static void put_record(TestDevice& on, DevRec rec) {
    std::lock_guard lock(on.node->topo_mu);
    on.node->topo[rec.id] = std::move(rec);
  }
  // Runs `task` to its end without moving the clock.
  void run(asio::awaitable<void> task) { LinkHarness::run(std::move(task), 10s); }

  static std::vector<std::string> errors(TestDevice& d) {
    std::vector<std::string> out;
    for (const auto& e : d.events->of("error")) out.push_back(e["text"]);
    return out;
  }
};

TEST_F(SharedStateTest, ARenameReachesTheOtherDeviceOnLine) {
  TestDevice& a = device("Первое");
  TestDevice& b = device("Второе");
  pair_in_memory(a, b);
  testing::OwnRequestDouble requests;
  requests.add(a.node);
  requests.add(b.node);
  requests.serve_kind("rename", [](LinkNode& target, const std::string& from, const Json& req) -> Result<Json> {
    return rename_serve(target, from, req);
  });
  ASSERT_TRUE(learn_own_record(a, b));
  const std::string b_id = own_id(*b.node);

  // Refusals come as error events and change nothing.
  run(shared_rename_device(a.node, b_id, "   "));
  run(shared_rename_device(a.node, std::string(64, 'e'), "Кухня"));
  EXPECT_EQ(errors(a), (std::vector<std::string>{"имя устройства: от 1 до 40 символов", "нет такого устройства"}));
  EXPECT_FALSE(shared_device_name(*a.node, b_id));

  set_online(a, b_id, true);
  run(shared_rename_device(a.node, b_id, " Кухня "));
  EXPECT_EQ(shared_device_name(*a.node, b_id), "Кухня");
  EXPECT_EQ(requests.sent_count("rename"), 1u);
  EXPECT_EQ(shared_device_name(*b.node, b_id), "Кухня") << "the other device took it";
  // The same name again: nothing to save, but the device is still told.
  const uint64_t ver = tarni_settings(*a.node).names.at(b_id).ver;
  run(shared_rename_device(a.node, b_id, "Кухня"));
  EXPECT_EQ(tarni_settings(*a.node).names.at(b_id).ver, ver);
  EXPECT_EQ(requests.sent_count("rename"), 2u);
}

TEST_F(SharedStateTest, AProfileChangeIsReportedAfter95SecondsWhileTheOtherDeviceIsOff) {
  TestDevice& a = device("Первое");
  TestDevice& b = device("Второе");
  pair_in_memory(a, b);
  ASSERT_TRUE(learn_own_record(a, b));
  const std::string b_id = own_id(*b.node);
  {
    std::lock_guard lock(a.node->topo_mu);
    a.node->topo[b_id].sync = 1;
    a.node->topo[b_id].headless = false;
  }
  set_online(a, b_id, false);
  a.events->clear();

  // The change starts the notice; it reports 95 s later, not before. The clock goes on a
  // second at a time, so that the task's two waits follow each other as they would.
  const MonoTime changed = clock_->mono_now();
  ASSERT_OK(comm_profile_put(*a.node, testing::profile_of("anna", "Анна", "f", 30)));
  auto noticed = [&] { return !a.events->of("link", "sync_pending").empty(); };
  auto at = [&](std::chrono::seconds s) { return clock_->mono_now() - changed >= s; };
  ASSERT_TRUE(eventually([&] { return noticed() || at(94s); }, 30s, [&] { clock_->advance(1s); }));
  EXPECT_FALSE(noticed()) << "94 s";
  ASSERT_TRUE(eventually(noticed, 10s, [&] { clock_->advance(1s); }));
  EXPECT_LE(clock_->mono_now() - changed, 96s);
  const std::string name = device_name_of(*a.node, b_id);
  EXPECT_EQ(a.events->of("link", "sync_pending")[0],
            (Json{{"type", "link"}, {"kind", "sync_pending"}, {"devices", {{{"id", b_id}, {"name", name}}}}}));
  ASSERT_TRUE(eventually([&] { return !a.events->of("toast").empty(); }));
  EXPECT_EQ(a.events->of("toast")[0]["text"],
            "«" + name + "» не на связи — изменения дойдут, когда оно появится в сети");
}

TEST_F(SharedStateTest, DevicesBehindAreFoundByTheirReportedStamps) {
  TestDevice& a = device("Первое");
  const uint64_t settings = settings_max_ts(tarni_settings(*a.node));
  const uint64_t current = shared_version_of(*a.node);
  ASSERT_GE(current, settings);
  auto rec = [](char c, uint64_t sync, bool headless = false, bool removed = false) {
    DevRec r;
    r.id = std::string(64, c);
    r.name = std::string(1, c);
    r.sync = sync;
    r.headless = headless;
    r.removed = removed;
    return r;
  };
  put_record(a, rec('1', 0));                         // never reported: never behind
  put_record(a, rec('2', 1, false, true));            // removed
  put_record(a, rec('3', settings, true));            // a server compares with the settings only
  put_record(a, rec('4', settings == 0 ? 0 : settings - 1, true));
  put_record(a, rec('5', current));
  put_record(a, rec('6', current == 0 ? 0 : current - 1));
  std::vector<std::string> want;
  if (settings > 0) want.push_back(std::string(64, '4'));
  if (current > 0) want.push_back(std::string(64, '6'));
  EXPECT_EQ(shared_lagging_devices(*a.node), want);
  EXPECT_EQ(device_names_quoted(*a.node, {std::string(64, '4'), std::string(64, '6')}),
            (std::vector<std::string>{"«4»", "«6»"}));
}

}  // namespace
}  // namespace korvel
