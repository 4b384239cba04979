// A laptop and two desktops as real nodes on 127.0.0.1: the laptop's tab changes, made
// by the tabs commands as the window sends them, reach both desktops over the tabs
// protocol with their pictures; a desktop that was down or drifted gets the whole set.
#include <algorithm>

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "core/link/framed.h"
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

// A storage device whose tabs server answers every request with a value that is no
// object.
class NoObjectTabsServer final : public Feature {
 public:
  std::string_view name() const override { return "no_object_tabs"; }
  Status attach(FeatureSetup& setup) const override {
    setup.add_protocol(FeatureProtocol{std::string(kAlpnV2), true,
                                       [](const Link&) { return std::make_shared<Handler>(); },
                                       {std::string(kAlpnV1)}});
    return {};
  }

 private:
  // Built outside the coroutine: a braced list inside one trips the compiler.
  static Json no_object() { return Json::array({"no", "object"}); }
  class Handler final : public p2p::ProtocolHandler {
   public:
    std::string debug_name() const override { return "NoObjectTabsServer"; }
    asio::awaitable<void> accept(p2p::Connection conn) override {
      const Json answer = no_object();
      for (;;) {
        auto bi = co_await conn.accept_bi();
        if (!bi) co_return;
        if (!co_await recv_json(bi->second)) continue;
        (void)co_await send_json_last(bi->first, answer);
      }
    }
  };
};

// A storage device that answers with no object is passed over like one that has not the
// picture: the walk goes on to the next one, and the event goes.
TEST_F(TabsSyncTest, ASnapshotAnswerThatIsNoObjectIsPassedOver) {
  LinkStartOptions options = TestDevice::loopback_options();
  std::erase_if(options.features, [](const auto& f) { return f->name() == "tabs"; });
  options.features.push_back(std::make_shared<NoObjectTabsServer>());
  TestDevice& odd = device("Странный", options);
  testing::pair_in_memory(*laptop_, odd, true);
  testing::mark_device_kind(*laptop_, odd, "desktop");
  {  // asked first
    std::lock_guard lock(laptop_->node->peers_mu);
    std::rotate(laptop_->node->peers.begin(), laptop_->node->peers.end() - 1, laptop_->node->peers.end());
  }
  const std::string jpeg = testing::picture(32, 24, ".jpg");
  auto stored = tabs_blob_store(d2_->node->feature<TabsState>(), "snapshot", jpeg);
  ASSERT_OK(stored);

  service_dispatch(laptop_state_, Json{{"type", "tabs_snapshot"}, {"hash", stored->hash}}.dump());
  auto got = event(*laptop_, "snapshot");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data"], base64_encode(jpeg)) << got->dump();

  // When no device has it, the event still goes.
  tabs_blob_remove(d2_->node->feature<TabsState>(), stored->hash);
  laptop_->events->clear();
  service_dispatch(laptop_state_, Json{{"type", "tabs_snapshot"}, {"hash", stored->hash}}.dump());
  got = event(*laptop_, "snapshot");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["error"], "снимка нет на устройствах Облака, которые сейчас на связи");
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
