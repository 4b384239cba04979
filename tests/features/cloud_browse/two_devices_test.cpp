// A laptop and a desktop as two separate server programs on 127.0.0.1, each with its own
// Cloud folder.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "core/picture.h"
#include "features/cloud_browse/cloud_browse.h"
#include "tests/features/cloud_browse/pictures.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::ApiClient;
using testing::ServerDevice;
using testing::TempDir;

using testing::device_cloud;

std::string key_of(const json& e) { return e.value("device", "") + "/" + e.value("name", ""); }

class BrowseTwoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pictures are there before the programs start.
    fs::create_directories(device_cloud(tmp_, "desktop"));
    fs::create_directories(device_cloud(tmp_, "laptop"));
    for (uint32_t i = 0; i < 12; ++i) {
      testing::write_file(device_cloud(tmp_, "desktop") / fmt::format("desk{:02}.png", i),
                          testing::noise_jpeg(400, 400, i + 1));
    }
    for (uint32_t i = 0; i < 3; ++i) {
      testing::write_file(device_cloud(tmp_, "laptop") / fmt::format("lap{}.png", i), testing::noise_jpeg(300, 300, 100 + i));
    }
    testing::write_file(device_cloud(tmp_, "desktop") / "big.jpg", testing::gradient_jpeg(4000, 3000));
    ASSERT_OK(testing::start_laptop_and_desktop(tmp_, laptop_, desktop_));
    desktop_id_ = desktop_->id();
    laptop_id_ = laptop_->id();
  }

  // The events of one listing of `cat` until its complete list has come and every row
  // that shows a thumbnail got its entry; nothing when that takes longer than the limit.
  struct Listing {
    std::vector<json> events;
    json partial, complete;
  };
  std::optional<Listing> list_once(ApiClient& api, const std::string& cat) {
    Listing out;
    EXPECT_OK(api.send(json{{"type", "cloud_list"}, {"cat", cat}}));
    std::set<std::string> want, got;
    const auto until = std::chrono::steady_clock::now() + testing::scaled(90s);
    while (std::chrono::steady_clock::now() < until) {
      auto ev = api.wait_event("link", 30s, [&](const json& e) {
        const std::string kind = e.value("kind", "");
        return (kind == "cloud_list" || kind == "cloud_thumbs") && e.value("cat", "") == cat;
      });
      if (!ev) return std::nullopt;
      out.events.push_back(*ev);
      if ((*ev)["kind"] == "cloud_thumbs") {
        for (const auto& e : (*ev)["items"]) got.insert(key_of(e));
      } else if ((*ev)["partial"] == true && out.partial.is_null()) {
        out.partial = *ev;
      } else if ((*ev)["partial"] == false && out.complete.is_null()) {
        out.complete = *ev;
        for (const auto& r : (*ev)["items"]) {
          if (r.value("has_thumb", false)) want.insert(key_of(r));
        }
      }
      if (!out.complete.is_null() && std::includes(got.begin(), got.end(), want.begin(), want.end())) return out;
    }
    return std::nullopt;
  }

  TempDir tmp_;
  std::unique_ptr<ServerDevice> laptop_, desktop_;
  std::string desktop_id_, laptop_id_;
};

TEST_F(BrowseTwoDevicesTest, ListShowsOwnFilesFirstThenBothDevicesWithThumbnailsInBatches) {
  auto api = ApiClient::connect(laptop_->dir());
  ASSERT_OK(api);
  // Listings until both devices have made every thumbnail of the category (the big
  // picture without camera facts counts among the images too).
  std::optional<Listing> listing;
  ASSERT_TRUE(testing::eventually(
      [&] {
        listing = list_once(*api, "image");
        if (!listing) return false;
        size_t with_thumb = 0;
        for (const auto& r : listing->complete["items"]) with_thumb += r.value("has_thumb", false) ? 1 : 0;
        return with_thumb == 16;
      },
      240s))
      << laptop_->program().err() << desktop_->program().err();
  // Earlier listings may still be finishing their refresh: the listing checked below is
  // one, on a window of its own, whose events hold no list of another run.
  auto clean = [](const Listing& l) {
    int lists = 0;
    for (const auto& ev : l.events) lists += ev["kind"] == "cloud_list" ? 1 : 0;
    return lists == 2 && l.events.front()["kind"] == "cloud_list" && l.events.front()["partial"] == true;
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto window = ApiClient::connect(laptop_->dir());
        if (!window) return false;
        listing = list_once(*window, "image");
        return listing && clean(*listing);
      },
      240s));

  // The partial list holds the laptop's own files only, the complete one both devices'.
  ASSERT_TRUE(listing->partial.is_object());
  std::map<std::string, int> partial_by, complete_by;
  for (const auto& r : listing->partial["items"]) ++partial_by[r.value("device", "")];
  for (const auto& r : listing->complete["items"]) ++complete_by[r.value("device", "")];
  EXPECT_EQ(partial_by, (std::map<std::string, int>{{laptop_id_, 3}}));
  EXPECT_EQ(complete_by, (std::map<std::string, int>{{laptop_id_, 3}, {desktop_id_, 13}}));
  for (const auto& r : listing->complete["items"]) {
    EXPECT_EQ(r["thumb"], "");
    EXPECT_FALSE(r.value("device_name", "").empty());
  }
  // The partial list came first.
  EXPECT_EQ(listing->events.front()["kind"], "cloud_list");
  EXPECT_EQ(listing->events.front()["partial"], true);

  // Each thumbnail once in the run, in batches no larger than the limit unless alone.
  std::set<std::string> keys;
  size_t batches = 0;
  for (const auto& ev : listing->events) {
    if (ev["kind"] != "cloud_thumbs") continue;
    ++batches;
    size_t estimate = 0;
    for (const auto& e : ev["items"]) {
      EXPECT_TRUE(keys.insert(key_of(e)).second) << key_of(e);
      estimate += e["thumb"].get<std::string>().size() + kThumbEntryExtra;
    }
    if (ev["items"].size() > 1) {
      EXPECT_LE(estimate, kThumbBatchBytes);
    }
  }
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_GE(batches, 3u) << "16 thumbnails, 15 of noise, do not fit in one or two batches";
}

TEST_F(BrowseTwoDevicesTest, PreviewOverviewAndStatisticsOfTheDesktop) {
  auto api = ApiClient::connect(laptop_->dir());
  ASSERT_OK(api);
  ASSERT_TRUE(fs::exists(device_cloud(tmp_, "desktop") / "big.jpg"));
  ASSERT_NE(desktop_id_, laptop_id_);
  auto preview = api->call(json{{"type", "cloud_preview"}, {"device", desktop_id_}, {"name", "big.jpg"}}, "link", 120s);
  // call() takes the first "link" event; wait on for the preview itself when needed.
  if (preview && preview->value("kind", "") != "preview") {
    preview = api->wait_event("link", 120s, [](const json& e) { return e.value("kind", "") == "preview"; });
  }
  ASSERT_TRUE(preview) << desktop_->program().err();
  ASSERT_TRUE(preview->contains("data")) << preview->dump() << " laptop " << laptop_id_ << "\n"
                                          << desktop_->program().err();
  const std::string data = (*preview)["data"];
  // The first step fits: 1600 × 1200 at quality 78.
  auto bytes = base64_decode_text(data);
  ASSERT_OK(bytes);
  auto shown = decode_picture(*bytes, 4000);
  ASSERT_OK(shown);
  EXPECT_EQ(shown->width, 1600u);
  EXPECT_EQ(shown->height, 1200u);
  auto source = decode_picture(testing::read_file(device_cloud(tmp_, "desktop") / "big.jpg"), 1600);
  ASSERT_OK(source);
  auto first_step = encode_jpeg(*source, 78);
  ASSERT_OK(first_step);
  EXPECT_EQ(data, base64_encode(*first_step));
  EXPECT_TRUE((*preview)["exif"].is_object());

  ASSERT_OK(api->send(json{{"type", "cloud_open"}}));
  auto overview = api->wait_event("link", 60s, [](const json& e) { return e.value("kind", "") == "cloud"; });
  ASSERT_TRUE(overview);
  std::vector<std::string> ids;
  for (const auto& r : (*overview)["devices"]) ids.push_back(r.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{laptop_id_, desktop_id_}));
  EXPECT_EQ((*overview)["errors"], json::array());
  EXPECT_EQ((*overview)["enough"], true);
  EXPECT_EQ((*overview)["devices"][1]["used"]["image"]["count"], 13);

  ASSERT_OK(api->send(json{{"type", "netstats"}, {"id", desktop_id_}}));
  auto stats = api->wait_event("link", 60s, [](const json& e) { return e.value("kind", "") == "netstats"; });
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["id"], desktop_id_);
  EXPECT_TRUE(stats->contains("exit_clients"));

  // The desktop gone: its row turns into an error row, its statistics into the error text.
  desktop_->kill();
  ASSERT_OK(api->send(json{{"type", "netstats"}, {"id", desktop_id_}}));
  auto failed = api->wait_event("error", 60s, [](const json& e) {
    return e.value("text", "").starts_with("Статистика «");
  });
  ASSERT_TRUE(failed);
}

}  // namespace
}  // namespace korvel
