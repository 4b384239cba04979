/*
 * Runs the vault's downloads list and file deletion against one started node per test and checks
 * what comes out: the returned list, the journal lines and the error and list events. The tests
 * import files first, then may rewrite the saved index to pretend that copies lie on other
 * devices. Deletion runs as a task on the node's executor, so its effects are read only after a
 * new downloads event has arrived.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "features/cloud/cloud_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::JournalLog;
using testing::TestDevice;

class VaultFilesCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(testing::start_device(dev_, rt_->runtime()));
    node_ = dev_.node.get();
    ASSERT_TRUE(vault_is_open(*node_->vault));
  }

  // The calls share one source path, each overwriting the file before it, and the content is the
  // name itself. A failed import is recorded as a test failure and gives an empty Entry, so the
  // calling test still goes on.
  Entry put(const std::string& name, bool download) {
    const fs::path src = dev_.dir.path() / "src";
    testing::write_file(src, name);
    auto e = vault_file_import(node_->vault, src, FileMeta{.name = name, .download = download, .url = "http://x/" + name});
    EXPECT_OK(e);
    return e ? *e : Entry{};
  }

  // Changes the index and saves it inside one with_open callback, so the saved index agrees with
  // the one in memory. An id that matches no entry alters nothing but still saves.
  void set_done(const std::string& id, const std::vector<std::string>& done) {
    ASSERT_OK(node_->vault->with_open([&](OpenVault& st) -> Status {
      for (auto& f : st.index.files) {
        if (f["id"] == id) f["done"] = done;
      }
      return vault_save_index(*node_->vault, st);
    }));
  }

  // Runs the delete task and waits for the downloads list it always ends with.
  void run_delete(const std::string& id) {
    // Taken before the spawn: events of earlier runs stay in the log, so only growth beyond this
    // count shows that this run has ended.
    const size_t before = dev_.events->of("tarni", "downloads").size();
    spawn(node_->executor, tarni_delete_task(dev_.node, id), "tarni_delete");
    ASSERT_TRUE(testing::eventually([&] { return dev_.events->of("tarni", "downloads").size() > before; }));
  }

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : dev_.events->of("error")) out.push_back(e["text"]);
    return out;
  }

  // Members are destroyed in reverse order, so dev_ goes before the runtime its node was started
  // on, and the journal log goes last. Keep this order when adding members.
  JournalLog journal_;
  std::unique_ptr<testing::LinkTestRuntime> rt_ = std::make_unique<testing::LinkTestRuntime>();
  TestDevice dev_;
  // Borrowed from dev_, which holds the node; set in SetUp.
  LinkNode* node_ = nullptr;
};

TEST_F(VaultFilesCommandsTest, DownloadsListShowsOnlyDownloadsNewestFirst) {
  put("a.pdf", true);
  put("plain.jpg", false);
  const Entry b = put("b.zip", true);
  set_done(b.id, {own_id(*node_)});
  const auto list = tarni_downloads_list(*node_);
  EXPECT_EQ(list["type"], "tarni");
  EXPECT_EQ(list["kind"], "downloads");
  EXPECT_EQ(list["open"], true);
  EXPECT_EQ(list["pending"], 0);
  ASSERT_EQ(list["items"].size(), 2u);
  std::vector<std::string> names{list["items"][0]["name"], list["items"][1]["name"]};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.pdf", "b.zip"}));
  for (const auto& item : list["items"]) {
    EXPECT_EQ(item["local"], true);
    EXPECT_EQ(item["url"], "http://x/" + item["name"].get<std::string>());
    if (item["name"] == "b.zip") {
      EXPECT_EQ(item["nodes"], nlohmann::json::array({device_name(*node_)}));
    }
  }

  cloud_close(*node_);
  testing::write_file(dev_.dir.path() / "late.txt", "l");
  // A closed vault still takes a file as pending: the list then shows no items but counts this
  // one.
  ASSERT_OK(vault_pending_add(*node_->vault, dev_.dir.path() / "late.txt", FileMeta{.name = "late.txt"}, false));
  const auto closed = tarni_downloads_list(*node_);
  EXPECT_EQ(closed["open"], false);
  EXPECT_TRUE(closed["items"].empty());
  EXPECT_EQ(closed["pending"], 1);
}

TEST_F(VaultFilesCommandsTest, DeleteRemovesTheFileAndReportsEachCopyLeft) {
  const Entry kept = put("kept.pdf", true);
  const Entry gone = put("gone.pdf", true);
  // Has the length of a device id but belongs to no device set up here, so removing its copy has
  // to fail.
  const std::string absent_device(64, 'e');
  set_done(gone.id, {absent_device});

  run_delete(gone.id);
  // The failed removal of the remote copy does not hold back the local one: entry and stored file
  // are gone, and the failure is reported as one error naming the device.
  EXPECT_FALSE(vault_file_get(*node_->vault, gone.id));
  EXPECT_FALSE(fs::exists(vault_file_path(node_->vault->root(), gone.id)));
  EXPECT_EQ(journal_.count("Удалён из Облака: «gone.pdf»"), 1);
  const auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("«" + device_name_of(*node_, absent_device) + "»: копия «gone.pdf» не удалена: "))
      << errs[0];
  EXPECT_EQ(dev_.events->of("tarni", "changed").size(), 1u);
  const auto list = dev_.events->of("tarni", "downloads").back();
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["id"], kept.id);
}

TEST_F(VaultFilesCommandsTest, DeleteOfAnUnknownOrBadIdOnlySendsTheList) {
  put("kept.pdf", true);
  // Well formed but unknown, so there is nothing to delete and no error. The path-like id further
  // down is refused with a text instead.
  run_delete("00000000000000000000000000000000");
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(dev_.events->of("tarni", "changed").empty());

  run_delete("../kept.pdf");
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "Не удалено: неверный идентификатор файла");

  const Entry e = put("x.pdf", true);
  cloud_close(*node_);
  run_delete(e.id);
  // The log is not cleared between runs, so this run's error is the second one.
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[1], "Не удалено: локальное Облако закрыто — введите PIN");
  EXPECT_TRUE(fs::exists(vault_file_path(node_->vault->root(), e.id)));
}

}  // namespace
}  // namespace korvel
