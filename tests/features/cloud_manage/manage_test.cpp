// Trash, sets, labels and turns between two real nodes on 127.0.0.1.
#include "features/cloud_manage/cloud_manage.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/picture.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/famcloud/famcloud.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;

void mark_storage(TestDevice& on, TestDevice& other, std::string name) {
  const std::string id = own_id(*other.node);
  std::lock_guard lock(on.node->topo_mu);
  on.node->topo[id] = DevRec{.id = id, .name = std::move(name), .kind = "desktop", .ver = 1};
}

std::string jpeg_bytes(uint32_t w, uint32_t h) {
  Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = static_cast<uint8_t>(i * 7);
  auto jpeg = encode_jpeg(p, 85);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg ? *jpeg : std::string();
}

// The host's family clouds, except for the copies a listing recorded once the test sets
// them.
class RecordedCopies final : public FamcloudApi {
 public:
  void set(std::vector<std::string> copies) {
    std::lock_guard lock(mu_);
    copies_ = std::move(copies);
  }
  std::vector<std::string> copies_of(LinkNode& node, const std::string& device, const std::string& name) const override {
    {
      std::lock_guard lock(mu_);
      if (copies_) return *copies_;
    }
    return real_->copies_of(node, device, name);
  }

  asio::awaitable<void> drain(Link node) const override { return real_->drain(std::move(node)); }
  bool any_joined(LinkNode& node) const override { return real_->any_joined(node); }
  bool all_usable_listed(LinkNode& node, const std::vector<std::string>& ids) const override {
    return real_->all_usable_listed(node, ids);
  }
  std::string node_label(LinkNode& node, std::string_view id) const override { return real_->node_label(node, id); }
  asio::awaitable<Result<fs::path>> fetch(Link node, std::string id, std::string name) const override {
    return real_->fetch(std::move(node), std::move(id), std::move(name));
  }
  asio::awaitable<Result<std::string>> put(Link node, std::string cloud_id, std::string path) const override {
    return real_->put(std::move(node), std::move(cloud_id), std::move(path));
  }
  asio::awaitable<Result<std::uint64_t>> delete_files(Link node, std::string id,
                                                      std::vector<std::string> names) const override {
    return real_->delete_files(std::move(node), std::move(id), std::move(names));
  }
  asio::awaitable<std::vector<FamilyListing>> list_all(Link node, std::chrono::seconds limit) const override {
    return real_->list_all(std::move(node), limit);
  }
  json rows_merge(LinkNode& node, json first, json second) const override {
    return real_->rows_merge(node, std::move(first), std::move(second));
  }
  json photo_rows(const json& rows, std::size_t n) const override { return real_->photo_rows(rows, n); }

  // Listed after the family cloud feature, it takes that one's place on the node.
  class Feature final : public korvel::Feature {
   public:
    explicit Feature(std::shared_ptr<RecordedCopies> api) : api_(std::move(api)) {}
    std::string_view name() const override { return "recorded_copies"; }
    Status attach(FeatureSetup& setup) const override {
      api_->real_ = setup.test_publish_in_place<FamcloudApi>(api_);
      if (!api_->real_) return fail(ErrorKind::kNotFound, "нет Облака для Семьи");
      return {};
    }

   private:
    std::shared_ptr<RecordedCopies> api_;
  };

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> copies_;
  std::shared_ptr<FamcloudApi> real_;
};

// "Первое" (this device, stationary) and "Второе", each a storage device of the other.
class CloudManageTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    LinkStartOptions o = TestDevice::loopback_options();
    o.features.push_back(std::make_shared<RecordedCopies::Feature>(copies_));
    a_ = &device("Первое", std::move(o));
    b_ = &device("Второе");
    testing::pair_in_memory(*a_, *b_, true);
    mark_storage(*a_, *b_, "Второе");
    mark_storage(*b_, *a_, "Первое");
    fs::create_directories(cloud(*a_));
    fs::create_directories(cloud(*b_));
  }
  static fs::path cloud(const TestDevice& d) { return d.node->cloud_dir; }
  std::string id(const TestDevice& d) const { return own_id(*d.node); }
  std::vector<json> errors(const TestDevice& d) const { return d.events->of("error"); }

  std::shared_ptr<RecordedCopies> copies_ = std::make_shared<RecordedCopies>();
  TestDevice* a_ = nullptr;
  TestDevice* b_ = nullptr;
};

TEST_F(CloudManageTest, DeleteOnTwoDevicesThenRestoreUnderAFreeNameWithTheLabel) {
  ASSERT_TRUE(this_device_is_stationary(*a_->node));
  testing::write_file(cloud(*a_) / "notes.pdf", "pdf");
  testing::write_file(cloud(*b_) / "photo.jpg", "jpg");
  ASSERT_OK(cloud_labels_save(cloud_caches(*b_->node), cloud(*b_), CloudLabelMap{{"photo.jpg", {"doc", "photodoc"}}}));

  drive(cloud_delete_task(a_->node, {{id(*a_), "notes.pdf"}, {id(*b_), "photo.jpg"}, {id(*b_), "gone.jpg"}}));
  auto toasts = a_->events->of("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["text"], "В Корзину: 2");
  EXPECT_TRUE(errors(*a_).empty());
  EXPECT_FALSE(fs::exists(cloud(*a_) / "notes.pdf"));
  EXPECT_FALSE(fs::exists(cloud(*b_) / "photo.jpg"));
  ASSERT_EQ(cloud_trash_index_load(cloud(*a_)).size(), 1u);
  ASSERT_EQ(cloud_trash_index_load(cloud(*b_)).size(), 1u);
  // The other device journals its own deletion, by this device's command.
  EXPECT_EQ(cloud_trash_index_load(cloud(*b_))[0]["by"], "Первое");

  drive(cloud_trash_gather(a_->node));
  auto views = a_->events->of("link", "cloud_trash");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["keep_ms"], kTrashKeepMs);
  ASSERT_EQ(views[0]["items"].size(), 2u);
  std::string photo_id;
  for (const json& item : views[0]["items"]) {
    EXPECT_FALSE(item.contains("label_cat"));
    if (item["name"] == "photo.jpg") {
      EXPECT_EQ(item["device"], id(*b_));
      EXPECT_EQ(item["device_name"], "Второе");
      photo_id = item["id"];
    } else {
      EXPECT_EQ(item["device"], id(*a_));
    }
  }
  ASSERT_FALSE(photo_id.empty());

  // Two files of that name came meanwhile: the restored one takes the next free name.
  testing::write_file(cloud(*b_) / "photo.jpg", "new");
  testing::write_file(cloud(*b_) / "photo (1).jpg", "newer");
  drive(cloud_trash_task(a_->node, true, std::vector<CloudItem>{{id(*b_), photo_id}}));
  EXPECT_TRUE(errors(*a_).empty());
  EXPECT_EQ(testing::read_file(cloud(*b_) / "photo (2).jpg"), "jpg");
  EXPECT_EQ(cloud_labels_load(cloud_caches(*b_->node), cloud(*b_))->at("photo (2).jpg"),
            (CloudLabel{"doc", "photodoc"}));
  EXPECT_TRUE(cloud_trash_index_load(cloud(*b_)).empty());
  // The task ends with the Trash shown again.
  EXPECT_EQ(a_->events->of("link", "cloud_trash").size(), 2u);
}

TEST_F(CloudManageTest, DeleteOfANameTheFolderLacksRemovesNothingElse) {
  testing::write_file(cloud(*b_) / "keep.pdf", "k");
  drive(cloud_delete_task(a_->node, {{id(*b_), "missing.pdf"}, {id(*b_), "../keep.pdf"}, {id(*b_), "."}}));
  EXPECT_EQ(a_->events->of("toast").at(0)["text"], "В Корзину: 0");
  EXPECT_TRUE(fs::exists(cloud(*b_) / "keep.pdf"));
  EXPECT_FALSE(fs::exists(cloud(*b_) / ".trash"));
}

// A file of the local encrypted Cloud goes only when the user chose it on this device: not
// for a copy the listing recorded here, nor for another device's "delete".
TEST_F(CloudManageTest, TheLocalCloudLosesOnlyWhatWasChosenHere) {
  for (TestDevice* d : {a_, b_}) {
    // Held as running: the overview after a delete starts the drain, which would move
    // these local files into the Cloud folder of these stationary devices mid-test.
    d->node->feature<CloudState>().drain_running = true;
    ASSERT_TRUE(cloud_ensure_open(*d->node));
    testing::write_file(d->dir.path() / "src.pdf", "sealed");
    ASSERT_OK(vault_file_import(d->node->vault, d->dir.path() / "src.pdf", FileMeta{.name = "v.pdf"}));
  }
  copies_->set({id(*a_)});
  drive(cloud_delete_task(a_->node, {{id(*b_), "v.pdf"}}));
  EXPECT_EQ(a_->events->of("toast").at(0)["text"], "В Корзину: 0");
  EXPECT_TRUE(vault_file_find_local(*a_->node->vault, "v.pdf").has_value());
  EXPECT_TRUE(vault_file_find_local(*b_->node->vault, "v.pdf").has_value());
  EXPECT_TRUE(a_->events->of("tarni", "changed").empty());

  a_->events->clear();
  drive(cloud_delete_task(a_->node, {{id(*a_), "v.pdf"}, {id(*a_), "v.pdf"}}));
  EXPECT_EQ(a_->events->of("toast").at(0)["text"], "В Корзину: 1");
  EXPECT_FALSE(vault_file_find_local(*a_->node->vault, "v.pdf").has_value());
  EXPECT_EQ(a_->events->of("tarni", "changed").size(), 1u);
}

TEST_F(CloudManageTest, DeleteNamesTheDeviceThatFailedAndCountsTheRest) {
  testing::write_file(cloud(*a_) / "one.pdf", "1");
  testing::write_file(cloud(*b_) / "two.pdf", "2");
  const std::string b_id = id(*b_);
  stop(*b_);
  drive(cloud_delete_task(a_->node, {{id(*a_), "one.pdf"}, {b_id, "two.pdf"}}));
  auto errs = errors(*a_);
  ASSERT_EQ(errs.size(), 1u);
  const std::string text = errs[0]["text"];
  EXPECT_TRUE(text.starts_with("Удалено 1; не удалось: «Второе»: ")) << text;
  EXPECT_TRUE(a_->events->of("toast").empty());

  // The unreached copy stays a pending deletion and goes once its device is back.
  EXPECT_EQ(pending_deletes(*a_->node), (PendingDeletes{{b_id, {"two.pdf"}}}));
  start(*b_);
  for (TestDevice* d : {a_, b_}) {
    std::lock_guard lock(d->node->peers_mu);
    d->node->peers.clear();
  }
  testing::pair_in_memory(*a_, *b_, true);
  mark_storage(*b_, *a_, "Первое");
  drive(pending_deletes_retry(a_->node, b_id));
  EXPECT_FALSE(fs::exists(cloud(*b_) / "two.pdf"));
  EXPECT_TRUE(pending_deletes(*a_->node).empty());
}

TEST_F(CloudManageTest, PurgeOfEveryTrashAndOfChosenEntries) {
  for (const char* n : {"a.pdf", "b.pdf"}) {
    testing::write_file(cloud(*a_) / n, n);
    testing::write_file(cloud(*b_) / n, n);
  }
  drive(cloud_delete_task(a_->node, {{id(*a_), "a.pdf"}, {id(*a_), "b.pdf"}, {id(*b_), "a.pdf"}, {id(*b_), "b.pdf"}}));
  ASSERT_EQ(cloud_trash_index_load(cloud(*b_)).size(), 2u);

  // Chosen entries: only those go.
  const std::string first_b = cloud_trash_index_load(cloud(*b_))[0]["id"];
  drive(cloud_trash_task(a_->node, false, std::vector<CloudItem>{{id(*b_), first_b}}));
  EXPECT_EQ(cloud_trash_index_load(cloud(*b_)).size(), 1u);
  EXPECT_EQ(cloud_trash_index_load(cloud(*a_)).size(), 2u);

  // Every Trash: the other device never checked is left alone; this one is emptied.
  drive(cloud_trash_task(a_->node, false, std::nullopt));
  EXPECT_TRUE(cloud_trash_index_load(cloud(*a_)).empty());
  EXPECT_EQ(cloud_trash_index_load(cloud(*b_)).size(), 1u);
  // Once a check reached it, it is emptied too.
  {
    std::lock_guard lock(a_->node->status_mu);
    a_->node->status[id(*b_)] = LinkCheckView{.online = true, .checked_at = std::chrono::steady_clock::now()};
  }
  drive(cloud_trash_task(a_->node, false, std::nullopt));
  EXPECT_TRUE(cloud_trash_index_load(cloud(*b_)).empty());
  EXPECT_TRUE(errors(*a_).empty());
}

TEST_F(CloudManageTest, AlbumsOfOneNameMergeWithTheEarlierTime) {
  testing::write_file(cloud(*a_) / "x.jpg", "x");
  testing::write_file(cloud(*b_) / "y.jpg", "y");
  testing::write_file(cloud(*a_) / ".sets.json",
                      R"([{"at":2000,"files":["x.jpg"],"kind":"album","name":"Море"},)"
                      R"({"at":500,"files":[],"kind":"playlist","name":"Море"}])");
  testing::write_file(cloud(*b_) / ".sets.json", R"([{"at":1000,"files":["y.jpg","gone.jpg"],"kind":"album","name":"Море"},)"
                                                 R"({"kind":"fav","name":""}])");
  drive(cloud_sets_gather(a_->node));
  auto ev = a_->events->of("link", "cloud_sets");
  ASSERT_EQ(ev.size(), 1u);
  const json& sets = ev[0]["sets"];
  ASSERT_EQ(sets.size(), 3u);
  // No time sorts first; then by time.
  EXPECT_EQ(sets[0]["kind"], "fav");
  EXPECT_TRUE(sets[0]["at"].is_null());
  EXPECT_EQ(sets[1]["kind"], "playlist");
  EXPECT_EQ(sets[2]["kind"], "album");
  EXPECT_EQ(sets[2]["at"], 1000);
  std::set<std::pair<std::string, std::string>> files;
  for (const json& f : sets[2]["files"]) files.emplace(f["device"], f["name"]);
  EXPECT_EQ(files, (std::set<std::pair<std::string, std::string>>{{id(*a_), "x.jpg"}, {id(*b_), "y.jpg"}}));
}

TEST_F(CloudManageTest, SetsMergeTable) {
  // Listed in this order by one device, then by another: a missing time wins, an empty
  // name is not a missing one, a set without files still counts.
  json merged = json::array();
  cloud_sets_merge(merged, json::parse(R"([{"kind":"album","name":"A","at":5,"files":["1"]},
                                           {"kind":"album","at":7},
                                           {"kind":"album","name":"","at":9,"files":["e"]}])"),
                   "d1");
  cloud_sets_merge(merged, json::parse(R"([{"kind":"album","name":"A","files":["2"]},
                                           {"kind":"album","name":"A","at":1,"files":["3"]}])"),
                   "d2");
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_TRUE(merged[0]["at"].is_null());
  EXPECT_EQ(merged[0]["files"].size(), 3u);
  EXPECT_TRUE(merged[1]["name"].is_null());
  EXPECT_EQ(merged[1]["files"], json::array());
  EXPECT_EQ(merged[2]["name"], "");
}

TEST_F(CloudManageTest, RenameReachesTheDeviceWithoutTheSetWithItsText) {
  testing::write_file(cloud(*a_) / ".sets.json", R"([{"at":1,"files":[],"kind":"album","name":"Лето"}])");
  drive(cloud_sets_task(a_->node, "rename", "album", "Лето", "Осень", {}, false));
  auto errs = errors(*a_);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["text"], "«Второе»: набор не переименован: такого нет или имя занято");
  EXPECT_TRUE(cloud_set_find(cloud_sets_load(cloud(*a_)), "album", "Осень").has_value());
  // Deleting it there and here: the device without it answers with a count of 0.
  drive(cloud_sets_task(a_->node, "del", "album", "Осень", "", {}, false));
  EXPECT_EQ(errors(*a_).size(), 1u);
  EXPECT_TRUE(cloud_sets_load(cloud(*a_)).empty());
}

TEST_F(CloudManageTest, AddGoesOnlyToTheDevicesHoldingTheItems) {
  testing::write_file(cloud(*b_) / "y.jpg", "y");
  drive(cloud_sets_task(a_->node, "add", "album", "Лес", "", {{id(*b_), "y.jpg"}}, false));
  EXPECT_TRUE(errors(*a_).empty());
  EXPECT_EQ(cloud_set_files(cloud_sets_load(cloud(*b_))[0]), (std::vector<std::string>{"y.jpg"}));
  EXPECT_FALSE(fs::exists(cloud(*a_) / ".sets.json"));
}

TEST_F(CloudManageTest, LabelsOnTwoDevicesWithTheCountsReported) {
  testing::write_file(cloud(*a_) / "p.jpg", "x");
  testing::write_file(cloud(*b_) / "s.mp3", "x");
  testing::write_file(cloud(*b_) / "t.mp3", "x");
  drive(cloud_label_task(a_->node, {{id(*a_), "p.jpg"}, {id(*b_), "s.mp3"}, {id(*b_), "t.mp3"}},
                         std::string("doc"), std::nullopt));
  auto errs = errors(*a_);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["text"], "Перенесено 1 из 3: остальные файлы в этот раздел не подходят");
  EXPECT_EQ(cloud_labels_load(cloud_caches(*a_->node), cloud(*a_))->at("p.jpg"), (CloudLabel{"doc", "photodoc"}));

  a_->events->clear();
  drive(cloud_label_task(a_->node, {{id(*b_), "s.mp3"}, {id(*b_), "t.mp3"}}, std::nullopt, std::string("lecture")));
  EXPECT_TRUE(errors(*a_).empty());
  EXPECT_EQ(cloud_labels_load(cloud_caches(*b_->node), cloud(*b_))->size(), 2u);
}

TEST_F(CloudManageTest, TurnHereAndThereAndBack) {
  testing::write_file(cloud(*a_) / "here.jpg", jpeg_bytes(64, 32));
  testing::write_file(cloud(*b_) / "there.jpg", jpeg_bytes(64, 32));
  const uint64_t size = fs::file_size(cloud(*a_) / "here.jpg");

  drive(cloud_rotate_task(a_->node, id(*a_), "here.jpg", "photo", 90));
  EXPECT_EQ(cloud_turn_degrees(cloud(*a_), "here.jpg", size), 90);
  drive(cloud_rotate_task(a_->node, id(*a_), "here.jpg", "photo", -90));
  EXPECT_EQ(cloud_turn_degrees(cloud(*a_), "here.jpg", size), 0);

  drive(cloud_rotate_task(a_->node, id(*b_), "there.jpg", "photo", 270));
  EXPECT_EQ(cloud_turn_degrees(cloud(*b_), "there.jpg", fs::file_size(cloud(*b_) / "there.jpg")), 270);

  auto thumbs = a_->events->of("link", "cloud_thumbs");
  ASSERT_EQ(thumbs.size(), 3u);
  EXPECT_EQ(thumbs[2]["cat"], "photo");
  ASSERT_EQ(thumbs[2]["items"].size(), 1u);
  EXPECT_EQ(thumbs[2]["items"][0]["device"], id(*b_));
  EXPECT_FALSE(thumbs[2]["items"][0]["thumb"].get<std::string>().empty());
  // Each success is followed by a fresh preview of the same file.
  auto previews = a_->events->of("link", "preview");
  ASSERT_EQ(previews.size(), 3u);
  for (const auto& p : previews) EXPECT_FALSE(p.contains("error")) << p.dump().substr(0, 300);
  EXPECT_EQ(previews[2]["device"], id(*b_));
  EXPECT_EQ(previews[2]["name"], "there.jpg");
}

TEST_F(CloudManageTest, TurnFailuresArePreviewErrors) {
  testing::write_file(cloud(*a_) / "here.jpg", jpeg_bytes(16, 16));
  testing::write_file(cloud(*a_) / "doc.pdf", "pdf");
  struct Case {
    std::string device, name;
    int64_t by;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fc:family", "x.jpg", 90, std::string(kTurnRefusedText)},
      {id(*a_), "here.jpg", 45, std::string(kTurnFailedText)},
      {id(*a_), "doc.pdf", 90, std::string(kTurnFailedText)},
      {id(*b_), "absent.jpg", 90, std::string(kTurnFailedText)},
  };
  for (const Case& c : cases) {
    a_->events->clear();
    drive(cloud_rotate_task(a_->node, c.device, c.name, "photo", c.by));
    auto ev = a_->events->of("link", "preview");
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0], (json{{"device", c.device}, {"error", c.text}, {"kind", "preview"}, {"name", c.name}, {"type", "link"}}));
    EXPECT_TRUE(a_->events->of("link", "cloud_thumbs").empty());
  }
}

}  // namespace
}  // namespace korvel
