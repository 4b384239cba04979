// The overview, previews and traffic statistics against real nodes of one process, on the
// test's clock.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/send_file.h"
#include "features/cloud_browse/cloud_browse.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestDevice;

// The asker's requests go out over the real link after a delay of the test clock per
// device; a device with no delay listed answers at once, one listed as "never" never does.
struct Delays {
  // Guards the members below: tests change them between requests, while the request coroutines
  // read them.
  std::mutex mu;
  std::map<std::string, MonoDuration> by_device;
  std::set<std::string> never;
  std::map<std::string, json> canned;  // answers given instead of asking the device
};

// Replaces the way the asker sends requests to its own devices. The lambda shares ownership of the
// delays, so they live as long as it does, and changes made later by a test apply to the next
// request.
void delay_requests(TestDevice& asker, std::shared_ptr<Delays> delays) {
  set_own_device_request(*asker.node, [delays](Link node, std::string id, json req) -> asio::awaitable<Result<json>> {
    MonoDuration wait{};
    bool never = false;
    std::optional<json> canned;
    {
      // Everything needed is copied out in this scope, so the mutex is free before the first
      // co_await. Held across a suspension, it could block other requests or be unlocked on
      // another thread.
      std::lock_guard lock(delays->mu);
      if (auto it = delays->by_device.find(id); it != delays->by_device.end()) wait = it->second;
      never = delays->never.contains(id);
      if (auto it = delays->canned.find(id); it != delays->canned.end()) canned = it->second;
    }
    // An hour on the test clock outlasts the limits under test, so the asker gives up first.
    if (never) wait = std::chrono::hours(1);
    if (wait.count() > 0) co_await sleep_for(wait);
    // Comes after the sleep, so a canned answer is subject to the delay as well.
    if (canned) co_return *canned;
    co_return co_await send_file(node, id, std::move(req));
  });
}

class CloudOverviewTest : public testing::LinkHarness {
 protected:
  // Needs asker_, so it can be called only after SetUp. The order of the calls is the pairing
  // order that the overview's rows are checked against.
  TestDevice& peer(const std::string& name) {
    TestDevice& d = device(name);
    testing::pair_in_memory(*asker_, d, true);
    testing::mark_device_kind(*asker_, d);
    fs::create_directories(d.node->cloud_dir);
    return d;
  }
  void SetUp() override {
    LinkHarness::SetUp();
    asker_ = &device("Ноутбук");
    // The delays start out empty, so requests pass straight through to the real devices until a
    // test fills them in.
    delay_requests(*asker_, delays_);
  }
  // Rows of the overview other than this device's own.
  static std::vector<std::string> other_ids(const json& rows, const std::string& me) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      if (r.is_object() && r.value("id", "") != me) out.push_back(r.value("id", ""));
    }
    return out;
  }
  TestDevice* asker_ = nullptr;
  std::shared_ptr<Delays> delays_ = std::make_shared<Delays>();
};

TEST_F(CloudOverviewTest, RowsComeInPairedOrderAndASilentDeviceGivesItsRowAtTheLimit) {
  TestDevice& b = peer("Первый");
  TestDevice& c = peer("Второй");
  TestDevice& d = peer("Молчун");
  TestDevice& e = peer("Третий");
  testing::write_file(b.node->cloud_dir / "a.pdf", std::string(1000, 'a'));
  {
    std::lock_guard lock(delays_->mu);
    // Answers arrive from c after 1 s, e after 2 s and b after 3 s, while the rows are expected as
    // b, c, e. Rows added on arrival would fail.
    delays_->by_device[own_id(*b.node)] = 3s;
    delays_->by_device[own_id(*c.node)] = 1s;
    delays_->by_device[own_id(*e.node)] = 2s;
    delays_->never.insert(own_id(*d.node));
  }
  const MonoTime start = clock_->mono_now();
  drive(cloud_overview(asker_->node));
  const MonoDuration took = clock_->mono_now() - start;
  // The silent device holds the overview until the limit, and the upper bound shows that it ends
  // soon after and does not wait out the hour.
  EXPECT_GE(took, kStatsWait);
  EXPECT_LT(took, kStatsWait + 10s);

  auto events = asker_->events->of("link", "cloud");
  ASSERT_EQ(events.size(), 1u);
  const json& ev = events[0];
  const std::string me = own_id(*asker_->node);
  EXPECT_EQ(other_ids(ev["devices"], me),
            (std::vector<std::string>{own_id(*b.node), own_id(*c.node), own_id(*e.node)}));
  ASSERT_EQ(ev["errors"].size(), 1u);
  // The silent device is missing from "devices" and appears here instead. The expected name is
  // "Узел", not the "Молчун" passed to peer.
  EXPECT_EQ(ev["errors"][0], (json{{"id", own_id(*d.node)}, {"name", "Узел"}, {"error", "нет ответа"}}));
  EXPECT_EQ(ev["me"], me);
  EXPECT_TRUE(ev["outbox"].is_object());
  EXPECT_TRUE(ev["local"].contains("open"));
  // The storage row of a device as that device computes it.
  for (const auto& r : ev["devices"]) {
    if (r.value("id", "") != own_id(*b.node)) continue;
    // The one file written to b, a.pdf of 1000 bytes, counts as a document.
    EXPECT_EQ(r["used"]["doc"]["count"], 1);
    EXPECT_EQ(r["used"]["doc"]["bytes"], 1000);
    EXPECT_EQ(r["platform"], "Linux");
    EXPECT_TRUE(r.contains("disk_total"));
    EXPECT_TRUE(r.contains("trash"));
  }
}

TEST_F(CloudOverviewTest, PhotoThumbnailsLeaveTheOverviewRows) {
  TestDevice& b = peer("Фото");
  {
    std::lock_guard lock(delays_->mu);
    // One photo with a thumbnail and one without the member, so both ways to the empty string are
    // covered.
    delays_->canned[own_id(*b.node)] =
        json{{"id", own_id(*b.node)}, {"photos", json::array({json{{"name", "p.jpg"}, {"thumb", "QUJD"}},
                                                              json{{"name", "q.jpg"}}})}};
  }
  drive(cloud_overview(asker_->node));
  auto events = asker_->events->of("link", "cloud");
  ASSERT_EQ(events.size(), 1u);
  bool seen = false;
  for (const auto& r : events[0]["devices"]) {
    if (!r.is_object() || r.value("id", "") != own_id(*b.node)) continue;
    seen = true;
    EXPECT_EQ(r["photos"][0]["thumb"], "");
    EXPECT_EQ(r["photos"][1]["thumb"], "") << "the member is added when missing";
  }
  EXPECT_TRUE(seen);
}

TEST_F(CloudOverviewTest, EnoughNeedsTwoPresentDevicesWithOneStorageDevice) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> records;  // kind, removed
    bool enough;
  };
  // A removed record does not count, so the desktop with a removed phone is one device. Two phones
  // are enough in number but neither is a storage device; the nas is one but has no second device
  // beside it.
  const Case cases[] = {
      {"a desktop and a removed phone", {{"desktop", false}, {"phone", true}}, false},
      {"a desktop and a phone", {{"desktop", false}, {"phone", false}}, true},
      {"two phones", {{"phone", false}, {"phone", false}}, false},
      {"a nas alone", {{"nas", false}}, false},
      {"a server and a laptop", {{"server", false}, {"laptop", false}}, true},
  };
  for (const Case& c : cases) {
    {
      // The scope frees topo_mu before cloud_enough_devices is called on the same node.
      std::lock_guard lock(asker_->node->topo_mu);
      asker_->node->topo.clear();
      int n = 0;
      for (const auto& [kind, removed] : c.records) {
        // Repeats one letter 64 times, a new letter for each record, so that no record replaces
        // another in the map.
        const std::string id(64, static_cast<char>('a' + n++));
        asker_->node->topo[id] = DevRec{.id = id, .name = "x", .kind = kind, .removed = removed, .ver = 1};
      }
    }
    EXPECT_EQ(cloud_enough_devices(*asker_->node), c.enough) << c.what;
  }
}

TEST_F(CloudOverviewTest, PreviewAnswersOfAnotherDeviceAreReadLeniently) {
  TestDevice& b = peer("Хранилище");
  const std::string id = own_id(*b.node);
  struct Case {
    const char* what;
    json answer;
    json data;
    json exif;
  };
  // Missing or wrongly typed "data" becomes an empty string, and a missing "exif" an empty object.
  // An "exif" that is present but null is passed on as null. An answer that is not an object gets
  // both defaults.
  const Case cases[] = {
      {"ok only", json{{"ok", true}}, "", json::object()},
      {"exif null", json{{"data", "QUJD"}, {"exif", nullptr}}, "QUJD", nullptr},
      {"data a number", json{{"data", 5}, {"exif", json{{"cam", "X"}}}}, "", json{{"cam", "X"}}},
      {"not an object", json::array({1}), "", json::object()},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(delays_->mu);
      delays_->canned[id] = c.answer;
    }
    asker_->events->clear();
    drive(cloud_preview_fetch(asker_->node, id, "p.jpg"));
    auto ev = asker_->events->of("link", "preview");
    ASSERT_EQ(ev.size(), 1u) << c.what;
    // The whole event is compared, so a stray member of the answer, such as "ok" in the first
    // case, would fail here.
    EXPECT_EQ(ev[0], (json{{"type", "link"}, {"kind", "preview"}, {"device", id}, {"name", "p.jpg"},
                           {"data", c.data}, {"exif", c.exif}}))
        << c.what;
  }
}

TEST_F(CloudOverviewTest, PreviewFailuresCarryTheirText) {
  TestDevice& b = peer("Хранилище");
  const std::string id = own_id(*b.node);
  struct Case {
    const char* what;
    std::string device;
    std::string name;
    std::string error;
  };
  // A path gets the same text as a name that is not there. The "fc:" case names a family cloud and
  // not the paired device, hence its own text.
  const Case cases[] = {
      {"a name the folder does not hold", id, "missing.jpg", "файла нет в Облаке"},
      {"a path instead of a name", id, "../secret.jpg", "файла нет в Облаке"},
      {"a family cloud not joined", "fc:", "x.jpg", "такого Облака нет"},
  };
  for (const Case& c : cases) {
    asker_->events->clear();
    drive(cloud_preview_fetch(asker_->node, c.device, c.name));
    auto ev = asker_->events->of("link", "preview");
    ASSERT_EQ(ev.size(), 1u) << c.what;
    EXPECT_EQ(ev[0]["error"], c.error) << c.what;
    EXPECT_EQ(ev[0]["device"], c.device);
    // A failed preview has "error" and no "data", so the receiver can tell the two outcomes apart.
    EXPECT_FALSE(ev[0].contains("data"));
  }
  // A device that answers after 31 s.
  {
    std::lock_guard lock(delays_->mu);
    delays_->by_device[id] = 31s;
  }
  asker_->events->clear();
  drive(cloud_preview_fetch(asker_->node, id, "p.jpg"));
  auto ev = asker_->events->of("link", "preview");
  ASSERT_EQ(ev.size(), 1u);
  // The folder holds no p.jpg either, so this text and not the one for a missing file shows that
  // the limit ran out before the answer came.
  EXPECT_EQ(ev[0]["error"], "нет ответа");
}

TEST_F(CloudOverviewTest, NetstatsOfThisDeviceAnswersLocallyAndASilentOneGivesTheText) {
  TestDevice& b = peer("Сервер");
  const std::string me = own_id(*asker_->node);
  drive(netstats_request_task(asker_->node, me));
  auto own = asker_->events->of("link", "netstats");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["id"], me);
  EXPECT_TRUE(own[0].contains("exit_clients"));

  const std::string id = own_id(*b.node);
  {
    std::lock_guard lock(delays_->mu);
    // The answer has a "type" and "kind" of its own, which the event must replace with "link" and
    // "netstats". It also gains the "id", while "rx" passes through.
    delays_->canned[id] = json{{"type", "x"}, {"kind", "y"}, {"rx", 5}};
  }
  asker_->events->clear();
  drive(netstats_request_task(asker_->node, id));
  auto remote = asker_->events->of("link", "netstats");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0], (json{{"type", "link"}, {"kind", "netstats"}, {"id", id}, {"rx", 5}}));

  {
    std::lock_guard lock(delays_->mu);
    delays_->canned.erase(id);
    delays_->never.insert(id);
  }
  asker_->events->clear();
  const MonoTime start = clock_->mono_now();
  drive(netstats_request_task(asker_->node, id));
  EXPECT_GE(clock_->mono_now() - start, kNetstatsWait);
  // Unlike a preview, which puts the failure into its own event, a silent device here leads to a
  // general error event and no netstats event.
  auto errors = asker_->events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "Статистика «Узел»: нет ответа");
  EXPECT_TRUE(asker_->events->of("link", "netstats").empty());
}

}  // namespace
}  // namespace korvel
