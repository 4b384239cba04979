// A laptop and two desktops as real nodes on 127.0.0.1: the laptop's tab changes, made
// by the tabs commands as the window sends them, reach both desktops over the tabs
// protocol with their pictures; a desktop that was down or drifted gets the whole set.
#include <gtest/gtest.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "core/link/device_names.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/tabs/tabs_server.h"
#include "features/tabs/tabs_sets.h"
#include "features/tabs/tabs_store.h"
#include "features/tabs/tabs_worker.h"
#include "tests/features/tabs/tabs_pictures.h"
#include "tests/support/command_state.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel::tabs {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TestDevice;

class TabsSyncTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    // Picture files carry the real time: the clean-up compares them with the node's clock.
    clock_->set_wall(std::chrono::system_clock::now());
    laptop_ = &device("Ноутбук");
    d1_ = &device("Компьютер");
    d2_ = &device("Сервер");
    for (TestDevice* d : {d1_, d2_}) {
      testing::pair_in_memory(*laptop_, *d, true);
      testing::mark_device_kind(*laptop_, *d, "desktop");
    }
    testing::mark_device_kind(*d1_, *laptop_, "desktop");
    testing::command_state_for(laptop_state_, *laptop_, rt_->executor(), answers_);
    testing::command_state_for(d1_state_, *d1_, rt_->executor(), answers_);
    testing::command_state_for(d2_state_, *d2_, rt_->executor(), answers_);
  }
  void TearDown() override {
    for (ServiceState* s : {&laptop_state_, &d1_state_, &d2_state_}) s->link_slot.reset();
    LinkHarness::TearDown();
  }

  void op(const Json& o) { service_dispatch(laptop_state_, Json{{"type", "tabs_op"}, {"op", o}}.dump()); }

  // The laptop's set as `on` keeps it.
  std::optional<TabSet> held(TestDevice& on) {
    TabsState& st = on.node->feature<TabsState>();
    std::lock_guard lock(st.store_mu);
    auto it = st.store.sets.find(own_id(*laptop_->node));
    if (it == st.store.sets.end()) return std::nullopt;
    return it->second;
  }
  Local local() {
    TabsState& st = laptop_->node->feature<TabsState>();
    std::lock_guard lock(st.local_mu);
    return st.local;
  }
  bool holds(TestDevice& on, const std::function<bool(const TabSet&)>& want) {
    return testing::eventually([&] {
      auto s = held(on);
      return s && want(*s);
    }, 30s, [this] { clock_->advance(1s); });
  }
  bool has_picture(TestDevice& on, const std::string& hash) {
    return tabs_blob_exists(on.node->feature<TabsState>(), hash);
  }
  std::optional<Json> event(TestDevice& on, std::string_view kind) {
    std::optional<Json> found;
    testing::eventually([&] {
      auto all = on.events->of("tabs", kind);
      if (!all.empty()) found = all.back();
      return found.has_value();
    }, 30s, [this] { clock_->advance(1s); });
    return found;
  }

  TestDevice* laptop_ = nullptr;
  TestDevice* d1_ = nullptr;
  TestDevice* d2_ = nullptr;
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  ServiceState laptop_state_, d1_state_, d2_state_;
};

TEST_F(TabsSyncTest, ChangesReachBothDesktopsWithTheirPictures) {
  op({{"op", "open"}, {"id", 0}, {"url", "https://a.example/"}, {"selected", true}});
  op({{"op", "open"}, {"id", 1}, {"url", "https://b.example/"}});
  op({{"op", "select"}, {"id", 1}});
  for (TestDevice* d : {d1_, d2_})
    ASSERT_TRUE(holds(*d, [](const TabSet& s) { return s.tabs.size() == 2 && s.tabs[1].selected; }));

  const std::string png = testing::picture(16, 16, ".png");
  const std::string jpeg = testing::picture(64, 48, ".jpg");
  const std::string icon = blake3_hex(png), snap = blake3_hex(jpeg);
  // A stored picture, one named by a hash it carries already, and one of neither kind.
  const std::string named(64, 'e');
  op({{"op", "update"},
      {"id", 0},
      {"title", "А"},
      {"favicons", Json::array({{{"data", base64_encode(png)}}, {{"hash", named}, {"size", 8}}, {{"x", 1}}})}});
  op({{"op", "snapshot"}, {"id", 1}, {"data", base64_encode(jpeg)}});
  for (TestDevice* d : {d1_, d2_}) {
    ASSERT_TRUE(holds(*d, [&](const TabSet& s) {
      return s.tabs[0].favicons == std::vector<Icon>{{named, 8}, {icon, 16}} && s.tabs[1].snapshot &&
             s.tabs[1].snapshot->hash == snap;
    }));
    EXPECT_TRUE(has_picture(*d, icon));
    EXPECT_TRUE(has_picture(*d, snap));
  }
  EXPECT_TRUE(tabset_same_content(*held(*d1_), local().set));
  EXPECT_FALSE(local().offline);
  EXPECT_TRUE(local().pending.empty());

  // A bad picture is only left out; a report that is no operation fails the command.
  answers_->clear();
  service_dispatch(laptop_state_, Json{{"type", "tabs_op"}, {"op", {{"op", "snapshot"}, {"id", 0}, {"data", "@@"}}}}.dump());
  service_dispatch(laptop_state_, Json{{"type", "tabs_op"}}.dump());
  ASSERT_TRUE(testing::eventually([&] { return answers_->of("error").size() == 2; }));
  EXPECT_TRUE(answers_->of("error")[0]["text"].get<std::string>().starts_with("снимок: "));
  EXPECT_TRUE(answers_->of("error")[1]["text"].get<std::string>().starts_with("изменение вкладки: "));

  // The second desktop lists the laptop's tabs from its store.
  service_dispatch(d2_state_, Json{{"type", "tabs_sets"}, {"for", "w"}}.dump());
  auto sets = event(*d2_, "sets");
  ASSERT_TRUE(sets);
  EXPECT_EQ((*sets)["from"], "cloud");
  EXPECT_EQ((*sets)["for"], "w");
  ASSERT_EQ((*sets)["sets"].size(), 2u) << sets->dump();
  EXPECT_EQ((*sets)["sets"][0]["me"], true);
  EXPECT_EQ((*sets)["sets"][1]["device"], own_id(*laptop_->node));
  EXPECT_EQ((*sets)["sets"][1]["tabs"][1]["url"], "https://b.example/");

  // The first desktop lost its copy of the picture: it fetches it from the laptop and checks it.
  tabs_blob_remove(d1_->node->feature<TabsState>(), snap);
  service_dispatch(d1_state_, Json{{"type", "tabs_snapshot"}, {"hash", snap}}.dump());
  auto got = event(*d1_, "snapshot");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data"], base64_encode(jpeg)) << got->dump();
  service_dispatch(d1_state_, Json{{"type", "tabs_snapshot"}, {"hash", "ABC"}}.dump());
  ASSERT_TRUE(testing::eventually([&] { return d1_->events->of("tabs", "snapshot").size() == 2; }));
  EXPECT_EQ(d1_->events->of("tabs", "snapshot")[1], (Json{{"type", "tabs"}, {"kind", "snapshot"}, {"hash", "ABC"}, {"error", "неверный хеш"}}));
}

// Link start has started the worker: a second start adds no second consumer of its
// channel, and the changes still go one at a time, in order.
TEST_F(TabsSyncTest, TheWorkerStartsOncePerNode) {
  ASSERT_TRUE(tabs_worker_running(*laptop_->node));
  EXPECT_FALSE(tabs_start_worker(laptop_->node));
  for (int i = 0; i < 20; ++i) op({{"op", "open"}, {"id", i}, {"url", "https://" + std::to_string(i) + ".example/"}});
  ASSERT_TRUE(holds(*d1_, [](const TabSet& s) { return s.tabs.size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(local().set.tabs[i].url, "https://" + std::to_string(i) + ".example/");
}

TEST_F(TabsSyncTest, AMissedOrDriftedDesktopGetsTheWholeSet) {
  op({{"op", "open"}, {"id", 0}, {"url", "https://a.example/"}});
  ASSERT_TRUE(holds(*d1_, [](const TabSet& s) { return s.tabs.size() == 1; }));
  const std::string d1_id = own_id(*d1_->node);

  // Down while the laptop changes its tabs: remembered, across a reload of the state file.
  stop(*d1_);
  op({{"op", "open"}, {"id", 1}, {"url", "https://b.example/"}});
  ASSERT_TRUE(testing::eventually([&] { return local().pending == std::vector<std::string>{d1_id}; }, 60s,
                                  [this] { clock_->advance(1s); }));
  ASSERT_TRUE(holds(*d2_, [](const TabSet& s) { return s.tabs.size() == 2; }));
  EXPECT_FALSE(local().offline);
  // The state file is written once the whole round is over, so it may lag the memory.
  auto reloaded = [this] {
    TabsState state(laptop_->data());
    tabs_state_load(state);
    return state.local.pending;
  };
  ASSERT_TRUE(testing::eventually([&] { return reloaded() == std::vector<std::string>{d1_id}; }, 60s,
                                  [this] { clock_->advance(1s); }));
  EXPECT_EQ(reloaded(), std::vector<std::string>{d1_id});

  start(*d1_);
  {
    std::lock_guard lock(laptop_->node->peers_mu);
    laptop_->node->peers.clear();
  }
  for (TestDevice* d : {d1_, d2_}) testing::pair_in_memory(*laptop_, *d, true);
  op({{"op", "update"}, {"id", 0}, {"title", "t"}});
  ASSERT_TRUE(holds(*d1_, [](const TabSet& s) { return s.tabs.size() == 2 && s.tabs[0].title == "t"; }));
  ASSERT_TRUE(testing::eventually([&] { return local().pending.empty(); }));

  // A copy made to drift refuses the next change and is replaced by the whole set.
  {
    TabsState& st = d1_->node->feature<TabsState>();
    std::lock_guard lock(st.store_mu);
    st.store.sets[own_id(*laptop_->node)].tabs.pop_back();
  }
  EXPECT_EQ(tabs_serve_request(*d1_->node, true, own_id(*laptop_->node),
                               Json{{"t", "op"}, {"op", {{"op", "close"}, {"id", 0}}}, {"n", 2}}),
            (Json{{"error", std::string(kDriftedText)}, {"code", "drifted"}}));
  op({{"op", "close"}, {"id", 0}});
  ASSERT_TRUE(holds(*d1_, [](const TabSet& s) { return s.tabs.size() == 1 && s.tabs[0].url == "https://b.example/"; }));
  EXPECT_TRUE(local().pending.empty());
}

TEST_F(TabsSyncTest, TheStorageModeAndStealthModeChooseWhereChangesGo) {
  const std::string d1_id = own_id(*d1_->node), d2_id = own_id(*d2_->node);
  // "default" with a default device that is a candidate: that device only.
  ASSERT_OK(cloud_storage_mode_set(*laptop_->node, "default", d1_id));
  op({{"op", "open"}, {"id", 0}, {"url", "https://a.example/"}});
  ASSERT_TRUE(holds(*d1_, [](const TabSet& s) { return s.tabs.size() == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return !local().set.tabs.empty(); }));
  EXPECT_FALSE(held(*d2_));
  EXPECT_FALSE(held(*laptop_));
  EXPECT_TRUE(local().pending.empty());

  // In stealth mode the window's commands are closed, and a change still queued opens no
  // new connection: the second desktop misses it.
  ASSERT_OK(cloud_storage_mode_set(*laptop_->node, "mirror", ""));
  {
    std::lock_guard lock(laptop_->node->sec_mu);
    laptop_->node->sec.stealth = Stealth{.since = 1};
  }
  ASSERT_TRUE(tabs_notify_worker(*laptop_->node, EvOp{OpOpen{.id = 1, .url = "https://b.example/"}}));
  ASSERT_TRUE(testing::eventually([&] {
    const auto p = local().pending;
    return std::find(p.begin(), p.end(), d2_id) != p.end();
  }, 30s, [this] { clock_->advance(1s); }));
  EXPECT_FALSE(held(*d2_));
}

}  // namespace
}  // namespace korvel::tabs
