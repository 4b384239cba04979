// A laptop and two desktops as real nodes on 127.0.0.1 with their real Clouds: the
// laptop's points wait in "track_buf" until a desktop took them, and the desktops file
// them into day documents that the day view reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/own_request.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "core/vault.h"
#include "features/track/track.h"
#include "features/track/track_points.h"
#include "tests/support/command_state.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TestDevice;

constexpr uint64_t kDay = 1'704'067'200'000;  // 2024-01-01 00:00 UTC

Json point(uint64_t ts, double lat = 55.0, double lon = 37.0) { return Json{{"ts", ts}, {"lat", lat}, {"lon", lon}}; }

class TrackUploadTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    laptop_ = &device("Ноутбук");
    d1_ = &device("Компьютер");
    d2_ = &device("Сервер");
    connect();
    testing::command_state_for(state_, *laptop_, rt_->executor(), answers_);
    testing::command_state_for(d1_state_, *d1_, rt_->executor(), answers_);
  }
  void TearDown() override {
    state_.link_slot.reset();
    d1_state_.link_slot.reset();
    LinkHarness::TearDown();
  }

  // Pairs the laptop with both desktops and opens its link connections to them, as the
  // device connector keeps them.
  void connect() {
    for (TestDevice* d : {d1_, d2_}) {
      testing::pair_in_memory(*laptop_, *d, true);
      testing::mark_device_kind(*laptop_, *d, "desktop");
      auto pong = drive(own_device_request_within(laptop_->node, own_id(*d->node), Json{{"t", "ping"}}, 10s));
      ASSERT_OK(pong);
    }
  }

  void add(const Json& p) {
    Json c = p;
    c["type"] = "track_point";
    service_dispatch(state_, c.dump());
  }
  std::vector<Json> buffered(TestDevice& d) {
    auto text = vault_doc_get(*d.node->vault, "track_buf");
    if (!text || !*text) return {};
    return json::parse(**text)->get<std::vector<Json>>();
  }
  std::vector<Json> day(TestDevice& on, const std::string& id, uint64_t at) {
    auto text = vault_doc_get(*on.node->vault, track::track_doc_name(id, track::utc_day_key(static_cast<int64_t>(at))));
    if (!text || !*text) return {};
    return json::parse(**text)->get<std::vector<Json>>();
  }
  void upload() { drive(laptop_->node->published<TrackApi>()->upload(laptop_->node)); }

  TestDevice* laptop_ = nullptr;
  TestDevice* d1_ = nullptr;
  TestDevice* d2_ = nullptr;
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  ServiceState state_, d1_state_;
};

TEST_F(TrackUploadTest, SentPointsLeaveTheBufferAndLaterOnesStay) {
  // The server stays silent until the test lets it go; the laptop's wait for it ends in
  // test time.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<Notify>();
  ASSERT_TRUE(d2_->node->kinds.set("track", [entered, release](LinkRequest&) -> asio::awaitable<Result<Json>> {
    entered->store(true);
    co_await release->wait();
    co_return Json{{"ok", true}};
  }));

  add(point(kDay + 1000));
  ASSERT_TRUE(testing::eventually([&] { return entered->load(); }));
  add(point(kDay + 2000));
  add(Json{{"ts", 0}, {"lat", 1}, {"lon", 1}});  // dropped
  add(point(kDay + 3000));
  ASSERT_TRUE(testing::eventually([&] { return buffered(*laptop_).size() == 3; }));
  // The pass ends once the server's 10 s are over: exactly the point it sent is gone.
  ASSERT_TRUE(testing::eventually([&] { return buffered(*laptop_).size() == 2; }, 60s,
                                  [this] { clock_->advance(1s); }));
  release->notify_all();
  EXPECT_EQ(buffered(*laptop_), (std::vector<Json>{*track::track_point_clean(point(kDay + 2000)),
                                                  *track::track_point_clean(point(kDay + 3000))}));
  EXPECT_EQ(day(*d1_, own_id(*laptop_->node), kDay).size(), 1u);

  // The buffer survives a restart and goes out with the next pass.
  stop(*laptop_);
  start(*laptop_);
  {
    std::lock_guard lock(d1_->node->peers_mu);
    d1_->node->peers.clear();
  }
  {
    std::lock_guard lock(d2_->node->peers_mu);
    d2_->node->peers.clear();
  }
  connect();
  upload();
  EXPECT_TRUE(buffered(*laptop_).empty());
  EXPECT_EQ(day(*d1_, own_id(*laptop_->node), kDay).size(), 3u);
}

TEST_F(TrackUploadTest, AClosedCloudRefusesAndThePointsStay) {
  for (TestDevice* d : {d1_, d2_}) vault_lock(*d->node->vault);
  add(point(kDay + 1000));
  ASSERT_TRUE(testing::eventually([&] { return buffered(*laptop_).size() == 1; }));
  const Json answer = d1_->node->published<TrackApi>()->serve_put(d1_->node, own_id(*laptop_->node),
                                                                  Json{{"pts", Json::array({point(kDay)})}});
  EXPECT_EQ(answer, (Json{{"error", "локальное Облако закрыто — введите PIN"}}));
  upload();
  EXPECT_EQ(buffered(*laptop_).size(), 1u);
}

TEST_F(TrackUploadTest, DayDocumentsMergeConcurrentStoresAndShowRoutesAndStays) {
  const TrackApi* api = d1_->node->published<TrackApi>();
  const std::string id = own_id(*laptop_->node);
  // Two uploads into one day at once lose nothing.
  auto put = [&](uint64_t from) {
    Json pts = Json::array();
    for (uint64_t i = 0; i < 50; ++i) pts.push_back(point(kDay + (from + i) * 1000, 55.0 + (from + i) * 0.00002));
    EXPECT_EQ(api->serve_put(d1_->node, id, Json{{"pts", pts}}), (Json{{"ok", true}}));
  };
  std::thread a(put, 0), b(put, 50);
  a.join();
  b.join();
  EXPECT_EQ(day(*d1_, id, kDay).size(), 100u);
  // A point a millisecond before midnight and one at midnight go to two documents.
  EXPECT_EQ(api->serve_put(d1_->node, id, Json{{"pts", Json::array({point(kDay - 1), point(kDay + 86'400'000)})}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(day(*d1_, id, kDay - 1).size(), 1u);
  EXPECT_EQ(day(*d1_, id, kDay + 86'400'000).size(), 1u);
  auto last = d1_->events->of("dev_track");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back()["last"]["ts"], kDay + 86'400'000);

  // A document that does not read is kept, and the store refuses.
  const std::string broken_day = track::utc_day_key(static_cast<int64_t>(kDay + 2 * 86'400'000));
  ASSERT_OK(vault_doc_put(*d1_->node->vault, track::track_doc_name(id, broken_day), "not json"));
  EXPECT_TRUE(api->serve_put(d1_->node, id, Json{{"pts", Json::array({point(kDay + 2 * 86'400'000)})}}).contains("error"));
  EXPECT_EQ(*vault_doc_get(*d1_->node->vault, track::track_doc_name(id, broken_day)).value(), "not json");

  // The day view: 100 points two metres apart each second make one route.
  service_dispatch(d1_state_, Json{{"type", "dev_track"}, {"id", id}, {"day", "20240101"}}.dump());
  std::optional<Json> view;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& e : d1_->events->of("dev_track"))
      if (e.contains("parts")) view = e;
    return view.has_value();
  }));
  EXPECT_EQ((*view)["day"], "20240101");
  ASSERT_EQ((*view)["parts"].size(), 1u) << view->dump();
  EXPECT_EQ((*view)["parts"][0]["kind"], "route");
  EXPECT_EQ((*view)["parts"][0]["pts"].size(), 100u);
  service_dispatch(d1_state_, Json{{"type", "dev_track"}, {"id", id}, {"day", "2024-1-5"}}.dump());
  ASSERT_TRUE(testing::eventually([&] {
    auto all = d1_->events->of("dev_track");
    return all.back().value("day", "") == "2024-1-5" && all.back()["parts"] == Json::array();
  }));
}

TEST_F(TrackUploadTest, TripStateIsRemembered) {
  service_dispatch(state_, R"({"type":"trip_get"})");
  service_dispatch(state_, R"({"type":"trip_state","on":true,"moving":1,"error":5,"x":2})");
  service_dispatch(state_, R"({"type":"trip_get"})");
  service_dispatch(state_, R"({"type":"trip_state","on":false,"error":"нет GPS"})");
  ASSERT_TRUE(testing::eventually([&] { return laptop_->events->of("trip_state").size() == 4; }));
  const auto all = laptop_->events->of("trip_state");
  EXPECT_EQ(all[0], Json::parse(R"({"type":"trip_state","on":false,"moving":false,"unknown":true})"));
  EXPECT_EQ(all[1], Json::parse(R"({"type":"trip_state","on":true,"moving":1})"));
  EXPECT_EQ(all[2], all[1]);
  EXPECT_EQ(all[3], Json::parse(R"({"type":"trip_state","on":false,"moving":null,"error":"нет GPS"})"));
}

}  // namespace
}  // namespace korvel
