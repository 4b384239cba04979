// The drain between two real nodes on loopback: a laptop whose local Cloud holds files,
// documents and site data, and a desktop that keeps the Cloud.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/diag.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/tarni.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_keep/cloud_keep.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/sites/site_areas.h"
#include "features/sites/sites.h"
#include "features/sites/sites_internal.h"
#include "tests/core/vault_test_util.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::JournalLog;
using testing::TestDevice;

// Saves go to `node` by default.
void keep_on(TestDevice& d, const std::string& node) {
  tarni_change(*d.node, [&](TarniSettings& r, std::string_view me, uint64_t now) {
    r.storage = Lww<StorageSetting>{StorageSetting{"default", node}, now, std::string(me)};
    return true;
  });
}

class DrainTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    laptop_ = &device("Ноутбук");
    desktop_ = &device("Компьютер");
    testing::pair_in_memory(*laptop_, *desktop_, true);
    desk_id_ = own_id(*desktop_->node);
    {
      std::lock_guard lock(laptop_->node->topo_mu);
      laptop_->node->topo[desk_id_] = DevRec{.id = desk_id_, .name = "Компьютер", .kind = "desktop", .ver = 1};
    }
    // The laptop may count as a storage device itself; it keeps its Cloud on the desktop.
    keep_on(*laptop_, desk_id_);
  }
  Vault& vault() { return *laptop_->node->vault; }
  fs::path desk_cloud() const { return desktop_->node->cloud_dir; }

  Entry put(const std::string& name, const std::string& content, uint64_t copies = 0, std::string sub = "",
            std::string album = "", std::optional<std::string> only = std::nullopt) {
    const fs::path src = laptop_->dir.path() / ("src-" + name);
    testing::write_file(src, content);
    auto e = vault_file_import(laptop_->node->vault, src, FileMeta{.name = name});
    EXPECT_OK(e);
    EXPECT_OK(vault().with_open([&](OpenVault& st) -> Status {
      for (auto& f : st.index.files) {
        if (f["id"] != e->id) continue;
        f["copies"] = copies;
        if (only) f["only"] = *only;
        f["sub"] = sub;
        f["album"] = album;
      }
      return vault_save_index(vault(), st);
    }));
    return *e;
  }
  Entry entry(const Entry& e) { return vault_file_get(vault(), e.id).value_or(Entry{}); }
  // The document's sealed bytes as the laptop stores them.
  std::string stored(std::string_view name) {
    auto bytes = vault().with_open([&](OpenVault& st) { return vault_doc_sealed(vault(), st, name, 1 << 20); });
    EXPECT_OK(bytes);
    return bytes && *bytes ? **bytes : std::string();
  }
  // One run, holding the drain task's one-at-a-time flag so that the background task of the
  // node (its ticks follow the test clock) does not run beside it.
  void drain(TestDevice* d = nullptr) {
    TestDevice& dev = d ? *d : *laptop_;
    CloudState& st = dev.node->feature<CloudState>();
    ASSERT_TRUE(testing::eventually([&] { return !st.drain_running.exchange(true); }));
    drive(tarni_drain(dev.node));
    st.drain_running = false;
  }
  DocMeta doc(const std::string& name) {
    for (const auto& [n, meta] : vault_docs_list_copy()) {
      if (n == name) return meta;
    }
    return {};
  }
  std::map<std::string, DocMeta> vault_docs_list_copy() {
    std::map<std::string, DocMeta> out;
    (void)vault().with_open([&](OpenVault& st) -> Status {
      out = st.index.docs;
      return {};
    });
    return out;
  }

  JournalLog journal_;
  TestDevice* laptop_ = nullptr;
  TestDevice* desktop_ = nullptr;
  std::string desk_id_;
};

TEST_F(DrainTest, FilesMoveToTheDesktopAndLeaveTheirRecord) {
  const Entry photo = put("photo.jpg", "jpeg-bytes", 0, "drawing", "Море");
  const Entry doc = put("notes.txt", "plain text");
  drain();

  EXPECT_EQ(testing::read_file(desk_cloud() / "photo.jpg"), "jpeg-bytes");
  EXPECT_EQ(testing::read_file(desk_cloud() / "notes.txt"), "plain text");
  for (const Entry& e : {photo, doc}) {
    const Entry after = entry(e);
    EXPECT_FALSE(after.content) << e.name;
    EXPECT_EQ(after.done, std::vector<std::string>{desk_id_}) << e.name;
    EXPECT_EQ(after.copies, 1u);
    EXPECT_FALSE(fs::exists(vault_file_path(vault().root(), e.id))) << e.name;
  }
  EXPECT_EQ(journal_.count("«photo.jpg» перенесён из Облака этого устройства на «Компьютер»"), 1);
  EXPECT_EQ(journal_.find("«photo.jpg» перенесён из Облака этого устройства на «Компьютер»")["detail"],
            "здесь остался кэш индекса");
  // The sub-kind and the album are asked for on the desktop by the stored name; a failed
  // request would leave its line in the log.
  bool label_failed = false, album_failed = false;
  for (const auto& line : diag_lines()) {
    if (line.find("«photo.jpg» на " + desk_id_.substr(0, 10) + "… — подраздел «drawing»") != std::string::npos) label_failed = true;
    if (line.find("«photo.jpg» на " + desk_id_.substr(0, 10) + "… — в альбом «Море»") != std::string::npos) album_failed = true;
  }
  // The desktop puts the file into the album; it refuses the sub-kind, since a photo
  // takes none — an answered refusal, not a failure to log — and the move stands.
  EXPECT_FALSE(cloud_labels_load(cloud_caches(*desktop_->node), desk_cloud())->contains("photo.jpg"));
  EXPECT_FALSE(label_failed);
  EXPECT_FALSE(album_failed);
  const std::string sets = fs::exists(desk_cloud() / ".sets.json") ? testing::read_file(desk_cloud() / ".sets.json") : "";
  EXPECT_TRUE(sets.find("Море") != std::string::npos && sets.find("photo.jpg") != std::string::npos) << sets;
  EXPECT_FALSE(fs::exists(laptop_->node->data_dir / "cache" / "tarni-send" / photo.id));

  // Nothing is left to move: a second run sends nothing again.
  fs::remove(desk_cloud() / "photo.jpg");
  drain();
  EXPECT_FALSE(fs::exists(desk_cloud() / "photo.jpg"));
}

TEST_F(DrainTest, TwoCopiesWithOneDeviceKeepTheContent) {
  const Entry e = put("film.mp4", "video", 2, "", "", desk_id_);
  drain();
  EXPECT_EQ(testing::read_file(desk_cloud() / "film.mp4"), "video");
  const Entry after = entry(e);
  EXPECT_TRUE(after.content);
  EXPECT_EQ(after.copies, 2u);
  EXPECT_EQ(after.done, std::vector<std::string>{desk_id_});
  EXPECT_TRUE(fs::exists(vault_file_path(vault().root(), e.id)));
  EXPECT_EQ(journal_.count("«film.mp4» перенесён из Облака этого устройства на «Компьютер»"), 0);

  // The desktop already holds it: later runs do not push it again.
  fs::remove(desk_cloud() / "film.mp4");
  drain();
  EXPECT_FALSE(fs::exists(desk_cloud() / "film.mp4"));
}

TEST_F(DrainTest, AFailedIndexSaveKeepsTheContent) {
  const Entry e = put("keep.pdf", "pdf");
  ASSERT_TRUE(testing::block_commits(vault()));
  drain();
  const Entry after = entry(e);
  EXPECT_TRUE(after.content);
  EXPECT_TRUE(after.done.empty());
  EXPECT_TRUE(fs::exists(vault_file_path(vault().root(), e.id)));
  EXPECT_EQ(journal_.count("«keep.pdf» перенесён из Облака этого устройства на «Компьютер»"), 0);
}

// Stealth mode holds back what would leave the device, and only that: a device that keeps
// the Cloud itself still moves its files and copies into its own folder.
TEST_F(DrainTest, InStealthModeNothingLeavesYetAStorageDeviceKeepsItsOwn) {
  const Entry secret = put("secret.txt", "s");
  ASSERT_OK(vault_doc_put(vault(), "notes", R"({"a":1})"));
  ASSERT_OK(vault_site_put(vault(), "home.dht", "a", "text/plain", "x", kSiteAreaQuota, kSiteAreaMaxObjects));
  auto stealth = [](TestDevice& d) {
    std::lock_guard lock(d.node->sec_mu);
    d.node->sec.stealth = Stealth{};
  };
  stealth(*laptop_);
  drain();
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(desk_cloud(), ec) || !fs::exists(desk_cloud()));
  EXPECT_TRUE(doc("notes").sent.empty());
  EXPECT_FALSE(vault_site_objects_all(vault(), {desk_id_}).empty()) << "the object stays due";
  EXPECT_TRUE(entry(secret).content);
  EXPECT_TRUE(entry(secret).done.empty());

  TestDevice& desk = *desktop_;
  keep_on(desk, own_id(*desk.node));
  testing::write_file(desk.dir.path() / "src", "photo");
  auto e = vault_file_import(desk.node->vault, desk.dir.path() / "src", FileMeta{.name = "photo.jpg"});
  ASSERT_OK(e);
  ASSERT_OK(vault_doc_put(*desk.node->vault, "notes", R"({"v":1})"));
  stealth(desk);
  drain(&desk);
  EXPECT_EQ(testing::read_file(desk_cloud() / "photo.jpg"), "photo");
  EXPECT_FALSE(vault_file_get(*desk.node->vault, e->id).value_or(Entry{}).content);
  EXPECT_TRUE(fs::exists(desk_cloud() / ".korvel-tarni-notes.bin"));
}

TEST_F(DrainTest, SealedCopiesFollowDocumentsAndSiteObjects) {
  ASSERT_OK(vault_doc_put(vault(), "notes", R"({"v":1})"));
  ASSERT_OK(vault_site_put(vault(), "home.dht", "a", "text/plain", "hello", kSiteAreaQuota, kSiteAreaMaxObjects));
  auto mk = vault_master_key(vault());
  ASSERT_OK(mk);
  const std::string site_copy = vault_site_object_name(mk->view(), "home.dht", "a");
  const fs::path doc_copy = desk_cloud() / ".korvel-tarni-notes.bin";
  drain();

  // Byte for byte as the laptop keeps them, still sealed.
  EXPECT_EQ(testing::read_file(doc_copy), stored("notes"));
  ASSERT_TRUE(fs::exists(desk_cloud() / site_copy));
  EXPECT_EQ(testing::read_file(desk_cloud() / site_copy).find("hello"), std::string::npos);
  const uint64_t v1 = doc("notes").ver;
  EXPECT_EQ(doc("notes").sent, (std::map<std::string, uint64_t>{{desk_id_, v1}}));
  EXPECT_TRUE(vault_site_objects_all(vault(), {desk_id_}).empty());
  // The site copy goes by its own exchange, counted with the pushed bytes, not as a
  // pushed Cloud file with a transfer of its own.
  EXPECT_EQ(cloud_nodes_state(*laptop_->node).pushed_bytes.load(),
            fs::file_size(doc_copy) + fs::file_size(desk_cloud() / site_copy));
  for (const auto& line : diag_lines()) EXPECT_EQ(line.find("link: файл «" + site_copy + "» ("), std::string::npos) << line;

  // Written again a minute later: held back until the pause since the last attempt ends.
  clock_->advance(std::chrono::seconds(60));
  ASSERT_OK(vault_doc_put(vault(), "notes", R"({"v":2})"));
  const std::string first = testing::read_file(doc_copy);
  drain();
  EXPECT_EQ(testing::read_file(doc_copy), first);
  EXPECT_EQ(doc("notes").sent.at(desk_id_), v1);
  clock_->advance(kDocCopyPause);
  drain();
  EXPECT_EQ(testing::read_file(doc_copy), stored("notes"));
  EXPECT_EQ(doc("notes").sent.at(desk_id_), doc("notes").ver);
  EXPECT_GT(doc("notes").ver, v1);

  // An erased object's copy goes from the desktop, and only then the record of it.
  ASSERT_OK(vault_site_delete(vault(), "home.dht", "a"));
  ASSERT_FALSE(vault_gone_areas_list(vault()).empty());
  drain();
  EXPECT_FALSE(fs::exists(desk_cloud() / site_copy));
  EXPECT_TRUE(vault_gone_areas_list(vault()).empty());
}

// The laptop lost the content of a site object that the desktop keeps a copy of: a read
// through the bridge fetches the copy back from the desktop, and the fetch leaves no folder.
// With the desktop gone, the read fails as "node unavailable" and says why in the log.
TEST_F(DrainTest, ALostSiteObjectComesBackFromTheStorageNode) {
  ASSERT_OK(vault_site_put(vault(), "home.dht", "a", "text/plain", "hello", kSiteAreaQuota, kSiteAreaMaxObjects));
  drain();
  ASSERT_TRUE(vault_site_objects_all(vault(), {desk_id_}).empty());
  auto mk = vault_master_key(vault());
  ASSERT_OK(mk);
  const fs::path object = vault_area_dir(vault().root(), mk->view(), "home.dht") /
                          (vault_name_hash(mk->view(), "obj", {"home.dht", "a"}) + ".bin");
  ASSERT_TRUE(fs::exists(object));
  asio::io_context io;
  asio::ip::tcp::socket unused(io);
  const HttpRequest request;
  // The route goes in as a named value: g++ 12 destroys an aggregate temporary handed to a
  // coroutine twice.
  auto get = [&] {
    BridgeRoute route{RouteKind::kGet, "a"};
    return drive(tarni_bridge_handle(laptop_->node, std::move(route), "home.dht", request, unused));
  };

  fs::remove(object);
  BridgeAnswer back = get();
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, "hello");
  EXPECT_EQ(back.content_type, "text/plain");
  auto held = vault_site_get(vault(), "home.dht", "a");
  ASSERT_OK(held);
  ASSERT_TRUE(*held);
  EXPECT_EQ((*held)->content, "hello");
  const fs::path sends = laptop_->node->data_dir / "cache" / "tarni-send";
  EXPECT_TRUE(!fs::exists(sends) || fs::is_empty(sends));

  fs::remove(object);
  diag_clear();
  stop(*desktop_);
  BridgeAnswer gone = get();
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, R"({"error":"node_unavailable"})");
  int lines = 0;
  for (const auto& l : diag_lines()) lines += l.find("tarni-bridge: home.dht: объект не получен с узла: ") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(!fs::exists(sends) || fs::is_empty(sends));
}

// The laptop's own copies when the desktop keeps the Cloud for itself: written straight
// into its own folder, and an erased object's copy removed there without a request.
TEST_F(DrainTest, AStorageDeviceKeepsItsOwnCopies) {
  TestDevice& desk = *desktop_;
  keep_on(desk, own_id(*desk.node));
  ASSERT_OK(vault_doc_put(*desk.node->vault, "notes", R"({"v":1})"));
  ASSERT_OK(vault_site_put(*desk.node->vault, "home.dht", "a", "text/plain", "x", kSiteAreaQuota, kSiteAreaMaxObjects));
  const Entry e = [&] {
    testing::write_file(desk.dir.path() / "src", "photo");
    auto r = vault_file_import(desk.node->vault, desk.dir.path() / "src", FileMeta{.name = "photo.jpg"});
    EXPECT_OK(r);
    return *r;
  }();
  fs::create_directories(desk_cloud());
  testing::write_file(desk_cloud() / "photo.jpg", "another photo");
  drain(&desk);

  const std::string me = own_id(*desk.node);
  EXPECT_EQ(testing::read_file(desk_cloud() / "photo (1).jpg"), "photo");
  EXPECT_EQ(testing::read_file(desk_cloud() / "photo.jpg"), "another photo");
  const Entry after = vault_file_get(*desk.node->vault, e.id).value_or(Entry{});
  EXPECT_FALSE(after.content);
  EXPECT_EQ(after.remote, (std::map<std::string, std::string>{{me, "photo (1).jpg"}}));
  EXPECT_TRUE(fs::exists(desk_cloud() / ".korvel-tarni-notes.bin"));
  auto mk = vault_master_key(*desk.node->vault);
  ASSERT_OK(mk);
  const std::string site_copy = vault_site_object_name(mk->view(), "home.dht", "a");
  EXPECT_TRUE(fs::exists(desk_cloud() / site_copy));

  ASSERT_OK(vault_site_delete(*desk.node->vault, "home.dht", "a"));
  drain(&desk);
  EXPECT_FALSE(fs::exists(desk_cloud() / site_copy));
  EXPECT_TRUE(vault_gone_areas_list(*desk.node->vault).empty());
}

// A file moved into this device's own Cloud folder takes its sub-kind only where the
// section allows it, by the same rule a storage device applies to a "label" request.
TEST_F(DrainTest, ASubKindKeptHereFollowsTheRulesOfTheSection) {
  TestDevice& desk = *desktop_;
  keep_on(desk, own_id(*desk.node));
  struct Case {
    std::string name, sub;
    std::optional<CloudLabel> label;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", "drawing", std::nullopt},  // a photo takes no sub-kind
      {"pic.png", "drawing", CloudLabel{"", "drawing"}},
      {"tune.mp3", "lecture", CloudLabel{"", "lecture"}},
      {"film.mp4", "lecture", std::nullopt},  // a sub-kind of another section
  };
  Vault& v = *desk.node->vault;
  for (const Case& c : cases) {
    testing::write_file(desk.dir.path() / ("src-" + c.name), "bytes of " + c.name);
    auto e = vault_file_import(desk.node->vault, desk.dir.path() / ("src-" + c.name), FileMeta{.name = c.name});
    ASSERT_OK(e);
    ASSERT_OK(v.with_open([&](OpenVault& st) -> Status {
      for (auto& f : st.index.files) {
        if (f["id"] == e->id) f["sub"] = c.sub;
      }
      return vault_save_index(v, st);
    }));
  }
  drain(&desk);

  const auto labels = cloud_labels_load(cloud_caches(*desk.node), desk_cloud());
  for (const Case& c : cases) {
    EXPECT_EQ(testing::read_file(desk_cloud() / c.name), "bytes of " + c.name);
    auto it = labels->find(c.name);
    if (c.label) {
      ASSERT_NE(it, labels->end()) << c.name;
      EXPECT_EQ(it->second, *c.label) << c.name;
    } else {
      EXPECT_TRUE(it == labels->end()) << c.name << " took a sub-kind";
    }
  }
}

// A laptop whose program ends in the middle of a drain: the runtime stops under the drain,
// which stops waiting for the job it handed to the blocking pool (saving where a file
// went) and lets the node go; the job still ends on a live vault, and the node and its
// vault are freed once it has.
TEST_F(DrainTest, ANodeTornDownDuringTheDrainOutlivesItsJobs) {
  for (int i = 0; i < 8; ++i) put("photo-" + std::to_string(i) + ".jpg", std::string(128 * 1024, static_cast<char>('a' + i)));
  Link node = laptop_->node;
  CloudState& st = node->feature<CloudState>();
  ASSERT_TRUE(testing::eventually([&] { return !st.drain_running.exchange(true); }));
  spawn(rt_->executor(), tarni_drain(node), "drain");
  const auto arrived = [this] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(desk_cloud(), ec)) {
      if (e.path().filename().string().starts_with("photo-")) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually(arrived, std::chrono::seconds(60), [this] { clock_->advance(std::chrono::seconds(1)); }));

  const std::weak_ptr<LinkNode> weak_node = node;
  const std::weak_ptr<Vault> weak_vault = node->vault;
  // Nothing of the test holds the laptop any more; the desktop is closed before the stop.
  stop(*laptop_);
  laptop_->published.clear();
  std::erase(started_, node);
  node.reset();
  Link desk = desktop_->node;
  p2p::Endpoint desk_ep = desk->endpoint;
  rt_->block_on(desk_ep.close());
  std::erase(started_, desk);
  rt_->shutdown();
  {
    std::lock_guard lock(desk->router_mu);
    desk->router.reset();
  }
  EXPECT_TRUE(weak_node.expired());
  EXPECT_TRUE(weak_vault.expired());
}

}  // namespace
}  // namespace korvel
