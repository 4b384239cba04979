/*
 * Checks how rows of cloud files turn into events: thumbnails are taken out of the rows, grouped
 * by estimated size and sent apart from the sorted list. The first tests call the splitting and
 * the row handling directly; the later ones run them through a device and read its event log. A
 * set of keys already sent is carried from call to call, which keeps a thumbnail from going out
 * twice. The last test covers the job that makes thumbnails for the files of the Cloud folder.
 */
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "core/link/device_names.h"
#include "core/picture.h"
#include "features/cloud/cloud_thumbs.h"
#include "features/cloud_browse/cloud_browse.h"
#include "tests/features/cloud_browse/pictures.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;

// A null time leaves "at" out of the row altogether, while "thumb" is present even when empty.
json row(std::string device, std::string name, json at, std::string thumb = "") {
  json r{{"device", std::move(device)}, {"name", std::move(name)}, {"thumb", std::move(thumb)}};
  if (!at.is_null()) r["at"] = std::move(at);
  return r;
}

// The size by which batches are measured: the length of the thumbnail text plus a fixed extra for
// each entry, not the length of the serialized JSON.
size_t estimate(const json& batch) {
  size_t sum = 0;
  for (const auto& e : batch) sum += e["thumb"].get<std::string>().size() + kThumbEntryExtra;
  return sum;
}

TEST(CloudThumbBatchesTest, SplitBySizeEstimate) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    std::vector<size_t> batch_counts;
  };
  // A batch closes before the entry that would take it over the limit: ten of 40000 with their
  // extras fit, an eleventh does not, so twelve split into 10 and 2. An entry over the limit by
  // itself is neither dropped nor cut but gets its own batch, and no empty batch is put before it
  // when it comes first. No entries give no batches.
  const Case cases[] = {
      {"twelve of 40000: ten fit, the eleventh would not", std::vector<size_t>(12, 40'000), {10, 2}},
      {"one too large goes alone between the others", {100'000, 100'000, 500'000, 100'000}, {2, 1, 1}},
      {"a large one first", {500'000, 10}, {1, 1}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    json entries = json::array();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      entries.push_back(json{{"device", "d"}, {"name", std::to_string(i)}, {"thumb", std::string(c.sizes[i], 'x')}});
    }
    auto batches = cloud_thumb_batches(entries);
    std::vector<size_t> counts;
    for (const auto& b : batches) counts.push_back(b.size());
    EXPECT_EQ(counts, c.batch_counts) << c.what;
  }
}

TEST(CloudThumbRowsTest, ThumbnailsLeaveTheRowsOncePerKey) {
  std::set<std::string> sent;
  json entries = json::array();
  // The first two rows share device and name, the third has the same name on another device. The
  // rest have nothing to take out: an empty thumbnail, one that is a number, and an element that
  // is not an object.
  json rows = json::array({row("a", "x.png", 1, "T1"), row("a", "x.png", 1, "T1"), row("b", "x.png", 1, "T2"),
                           row("a", "y.png", 1, ""), json{{"name", "z.png"}, {"thumb", 5}}, json("not a row")});
  json out = cloud_thumb_rows(rows, sent, entries);
  // Rows keep their number and positions, so each result can be compared with the input at the
  // same index.
  ASSERT_EQ(out.size(), rows.size());
  EXPECT_EQ(out[0]["thumb"], "");
  EXPECT_EQ(out[0]["has_thumb"], true);
  EXPECT_EQ(out[1]["has_thumb"], true);
  EXPECT_EQ(out[2]["has_thumb"], true);
  EXPECT_EQ(out[3], rows[3]) << "an empty thumbnail passes unchanged";
  EXPECT_EQ(out[4], rows[4]);
  EXPECT_EQ(out[5], rows[5]);
  // Three rows had a thumbnail but two entries come out, since the key is device and name
  // together. The repeated row is still flagged, as its data is on the way under the same key.
  EXPECT_EQ(entries, (json::array({json{{"device", "a"}, {"name", "x.png"}, {"thumb", "T1"}},
                                   json{{"device", "b"}, {"name", "x.png"}, {"thumb", "T2"}}})));
  // A row without a device or name keys its entry with nulls.
  json none = json::array();
  (void)cloud_thumb_rows(json::array({json{{"thumb", "T3"}}}), sent, none);
  EXPECT_EQ(none, (json::array({json{{"device", nullptr}, {"name", nullptr}, {"thumb", "T3"}}})));
}

class CloudListEmitTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    dev_ = &device("Компьютер");
  }
  TestDevice* dev_ = nullptr;
};

TEST_F(CloudListEmitTest, SortsByTimeAndSendsEachThumbnailOncePerRun) {
  // Holds the category and the keys sent so far. Both calls below must use the same run, or T5
  // would be sent again with the complete list.
  ListRun run{"image", {}};
  // Expected order: 9 first, then the two rows of time 5 as they came in, then those with a
  // missing, negative or text time. The text "7" does not count as the number 7, or that row would
  // come second.
  json partial = json::array({row("a", "five.png", 5, "T5"), row("a", "none.png", nullptr),
                              row("a", "nine.png", 9), row("a", "also5.png", 5), row("a", "neg.png", -3),
                              row("a", "text.png", "7")});
  cloud_list_emit(*dev_->node, run, partial, true);
  json complete = partial;
  // Same name as a row already sent but on another device, so its thumbnail is new to the run.
  complete.push_back(row("b", "five.png", 5, "T5b"));
  cloud_list_emit(*dev_->node, run, complete, false);

  auto lists = dev_->events->of("link", "cloud_list");
  ASSERT_EQ(lists.size(), 2u);
  std::vector<std::string> order;
  for (const auto& r : lists[0]["items"]) order.push_back(r["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"nine.png", "five.png", "also5.png", "none.png", "neg.png", "text.png"}));
  EXPECT_EQ(lists[0]["partial"], true);
  EXPECT_EQ(lists[0]["cat"], "image");
  EXPECT_EQ(lists[1]["partial"], false);
  EXPECT_EQ(lists[1]["items"][1]["has_thumb"], true) << "the repeated row keeps its flag";
  EXPECT_EQ(lists[1]["items"][1]["thumb"], "");
  auto thumbs = dev_->events->of("link", "cloud_thumbs");
  // One event per call: the first brings T5, the second only T5b, although the complete list
  // repeats the row of T5.
  ASSERT_EQ(thumbs.size(), 2u);
  EXPECT_EQ(thumbs[0]["items"], (json::array({json{{"device", "a"}, {"name", "five.png"}, {"thumb", "T5"}}})));
  EXPECT_EQ(thumbs[1]["items"], (json::array({json{{"device", "b"}, {"name", "five.png"}, {"thumb", "T5b"}}})));
  // The list event itself never carries thumbnail data.
  for (const auto& l : lists) {
    for (const auto& r : l["items"]) EXPECT_EQ(r.value("thumb", ""), "");
  }
}

TEST_F(CloudListEmitTest, EmptyListSendsOnlyTheListEvent) {
  ListRun run{"doc", {}};
  json rows = json::array();
  cloud_list_emit(*dev_->node, run, rows, false);
  auto lists = dev_->events->of("link", "cloud_list");
  ASSERT_EQ(lists.size(), 1u);
  // The list goes out even when empty, with an empty array and not null, so the receiver still
  // learns that the run is over.
  EXPECT_EQ(lists[0]["items"], json::array());
  EXPECT_TRUE(dev_->events->of("link", "cloud_thumbs").empty());
}

TEST_F(CloudListEmitTest, FillJobSendsMadeThumbnailsInBatchesClosedBySize) {
  const fs::path cloud = dev_->node->cloud_dir;
  fs::create_directories(cloud);
  for (uint32_t i = 0; i < 14; ++i) {
    // Noise compresses badly, which keeps the thumbnails large enough to fill more than one batch.
    // The seed i + 1 makes each picture different.
    testing::write_file(cloud / fmt::format("pic{:02}.png", i), testing::noise_jpeg(400, 400, i + 1));
  }
  // Outside the "image" category, so it must not add a fifteenth name.
  testing::write_file(cloud / "notes.txt", "text");
  // The clock stands still: only the size closes a batch here.
  cloud_thumbs_job(*dev_->node, "image");
  auto batches = dev_->events->of("link", "cloud_thumbs");
  ASSERT_GE(batches.size(), 2u) << "14 noise thumbnails exceed one batch";
  std::set<std::string> names;
  for (size_t i = 0; i < batches.size(); ++i) {
    const json& items = batches[i]["items"];
    ASSERT_FALSE(items.empty());
    for (const auto& e : items) {
      EXPECT_EQ(e["device"], own_id(*dev_->node));
      EXPECT_FALSE(e["thumb"].get<std::string>().empty());
      EXPECT_TRUE(names.insert(e["name"]).second) << "each thumbnail once";
    }
    // The last batch is whatever was left over and may be of any size, so only the ones before it
    // are measured.
    if (i + 1 < batches.size()) {
      // The job adds an entry first and closes the batch when the sum has passed the limit, unlike
      // cloud_thumb_batches, which closes before going over. Taking the last entry away must
      // therefore bring the estimate back to the limit or below.
      EXPECT_GT(estimate(items), kThumbBatchBytes) << "a batch closes once it is above the size";
      json head = items;
      head.erase(head.size() - 1);
      EXPECT_LE(estimate(head), kThumbBatchBytes);
    }
  }
  EXPECT_EQ(names.size(), 14u);
  // A second run finds them all cached and sends nothing.
  dev_->events->clear();
  cloud_thumbs_job(*dev_->node, "image");
  EXPECT_TRUE(dev_->events->of("link", "cloud_thumbs").empty());
}

}  // namespace
}  // namespace korvel
