// A copy that its device could not delete while away goes once the device is back.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/link/connector.h"
#include "core/link/device_names.h"
#include "core/link/kinds.h"
#include "core/link/node.h"
#include "core/vault.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;

// The storage device's side of "delete", reduced to removing the named files.
void serve_delete(TestDevice& d) {
  (void)d.node->kinds.set("delete", [](LinkRequest& r) -> asio::awaitable<Result<json>> {
    // Counts files really removed: fs::remove returns false for a name that is not there, and an
    // entry that is not a text is skipped. For ["b.pdf", 7, "gone.pdf"] with only b.pdf in the
    // folder the answer is {"deleted": 1}.
    size_t n = 0;
    for (const auto& name : r.req.value("names", json::array())) {
      if (name.is_string() && fs::remove(r.node->cloud_dir / name.get<std::string>())) ++n;
    }
    co_return json{{"deleted", n}};
  });
}

// The laptop owns the vault and its index; the NAS takes part only through its Cloud folder and
// the "delete" handler set on its node.
class PendingDeletesTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    laptop_ = &device("Ноутбук");
    nas_ = &device("NAS");
    testing::pair_in_memory(*laptop_, *nas_, true);
    // held_on_nas() imports into this vault and edits its index, so the vault has to be open
    // before a test body runs.
    ASSERT_TRUE(cloud_ensure_open(*laptop_->node));
    fs::create_directories(nas_->node->cloud_dir);
    serve_delete(*nas_);
  }
  // Builds by hand the state of a file that the NAS already stores: an entry in the laptop's
  // vault, a file of the same name in the NAS folder, and the NAS id in the entry's "done" list.
  // Returns the entry id, which the delete task takes.
  std::string held_on_nas(const std::string& name) {
    const fs::path src = tmp_.path() / name;
    testing::write_file(src, "content");
    auto e = vault_file_import(laptop_->node->vault, src, FileMeta{.name = name});
    EXPECT_TRUE(e.has_value());
    testing::write_file(nas_->node->cloud_dir / name, "copy");
    const std::string nas_id = own_id(*nas_->node);
    auto& vault = *laptop_->node->vault;
    EXPECT_OK(vault.with_open([&](OpenVault& st) -> Status {
      for (auto& f : st.index.files) {
        if (f.is_object() && f.value("id", "") == e->id) f["done"] = json::array({nas_id});
      }
      // Saved within the same with_open call as the edit, so the "done" mark goes to the stored
      // index and not just to the one in memory.
      return vault_save_index(vault, st);
    }));
    return e->id;
  }
  testing::TempDir tmp_;
  TestDevice* laptop_ = nullptr;
  TestDevice* nas_ = nullptr;
};

TEST_F(PendingDeletesTest, AnAnsweringDeviceDeletesAtOnceAndKeepsNothingPending) {
  const std::string id = held_on_nas("a.pdf");
  drive(tarni_delete_task(laptop_->node, id));
  EXPECT_FALSE(fs::exists(nas_->node->cloud_dir / "a.pdf"));
  EXPECT_TRUE(pending_deletes(*laptop_->node).empty());
  EXPECT_TRUE(laptop_->events->of("error").empty());
}

TEST_F(PendingDeletesTest, AnAbsentDevicesCopyGoesWhenItComesBack) {
  const std::string id = held_on_nas("b.pdf");
  // The id and the folder are copied out while the NAS runs, since the checks made during its
  // absence need both.
  const std::string nas_id = own_id(*nas_->node);
  const fs::path nas_cloud = nas_->node->cloud_dir;
  stop(*nas_);
  drive(tarni_delete_task(laptop_->node, id));
  auto errors = laptop_->events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["text"].get<std::string>().starts_with("«Второе»: копия «b.pdf» не удалена: "))
      << errors[0].dump();
  // Pending names are grouped by device id, here one device with one name. The same value is then
  // read from the laptop's data folder, which shows that it was written to disk.
  EXPECT_EQ(pending_deletes(*laptop_->node), (PendingDeletes{{nas_id, {"b.pdf"}}}));
  // The record outlives a restart of the laptop.
  EXPECT_EQ(pending_deletes_load(laptop_->data()), (PendingDeletes{{nas_id, {"b.pdf"}}}));
  EXPECT_TRUE(fs::exists(nas_cloud / "b.pdf"));

  // Asked again while still away: kept.
  drive(pending_deletes_retry(laptop_->node, nas_id));
  EXPECT_EQ(pending_deletes(*laptop_->node).size(), 1u);

  start(*nas_);
  // Back on a new port: the laptop learns its address again.
  testing::pair_in_memory(*laptop_, *nas_, true);
  // Has to come before on_device_back(): the retry which that call sets off needs a NAS that
  // answers "delete".
  serve_delete(*nas_);
  on_device_back(laptop_->node, nas_id);
  // Each poll moves the test clock on by a second, so that waits measured on it can end. The
  // record is polled separately below, because the file disappears before the laptop has handled
  // the answer.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(nas_cloud / "b.pdf"); }, std::chrono::seconds(60),
                                  [this] { clock_->advance(std::chrono::seconds(1)); }));
  EXPECT_TRUE(testing::eventually([&] { return pending_deletes(*laptop_->node).empty(); }));
  EXPECT_TRUE(testing::eventually([&] { return pending_deletes_load(laptop_->data()).empty(); }));
}

}  // namespace
}  // namespace korvel
