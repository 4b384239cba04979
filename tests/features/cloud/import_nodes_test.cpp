// Imports on two nodes of one process: each node's «Перенос с компьютера» state is its
// own, also while both run at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/link/node.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud/import_commands.h"
#include "features/cloud/import_run.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "tests/features/cloud/old_file.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDir;
using testing::TestDevice;

// Holds every arriving run until `count` runs have arrived, or 30 s have passed.
class Meeting {
 public:
  explicit Meeting(int count) : left_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    if (--left_ <= 0) cv_.notify_all();
    return cv_.wait_for(lock, testing::scaled(std::chrono::seconds(30)), [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

ImportScan& scan_of(TestDevice& d) { return d.node->feature<CloudState>().import_scan; }

class ImportNodesTest : public testing::LinkHarness {};

TEST_F(ImportNodesTest, TwoNodesImportAtOnceEachWithItsOwnState) {
  TestDevice& a = device("Первое");
  TestDevice& b = device("Второе");
  TempDir src;
  for (int i = 0; i < 3; ++i) testing::old_file(src / "Фото" / ("a" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < 5; ++i) testing::old_file(src / "Видео" / ("b" + std::to_string(i) + ".mp4"));

  Meeting both(2);
  struct Seen {
    bool met = false;
    Json mine;   // this node's state while both runs were under way
    Json other;  // the other node's state at that moment
    bool quiet = false;  // whether this node's saves were quiet then
  };
  Seen seen_a, seen_b;
  auto world_of = [&](TestDevice& self, TestDevice& other, Seen& seen) {
    ImportWorld w = import_world(self.node);
    auto save = w.save;
    w.save = [&, save](const fs::path& file, const std::string& batch) {
      if (!seen.met) {
        seen.met = both.arrive_and_wait();
        seen.mine = scan_of(self).state_json();
        seen.other = scan_of(other).state_json();
        seen.quiet = bulk_import_active(*self.node);
      }
      return save(file, batch);
    };
    return w;
  };
  const ImportWorld world_a = world_of(a, b, seen_a);
  const ImportWorld world_b = world_of(b, a, seen_b);
  std::string toast_a, toast_b;
  std::thread run_a([&] { toast_a = import_folder(src / "Фото", false, scan_exclusion_roots(*a.node), world_a); });
  std::thread run_b([&] { toast_b = import_folder(src / "Видео", false, scan_exclusion_roots(*b.node), world_b); });
  run_a.join();
  run_b.join();

  ASSERT_TRUE(seen_a.met && seen_b.met) << "the two imports did not run at the same time";
  // While both ran, each node showed its own run only.
  EXPECT_EQ(seen_a.mine["what"], "Папка «Фото»");
  EXPECT_EQ(seen_a.mine["total"], 3);
  EXPECT_EQ(seen_a.mine["running"], true);
  EXPECT_TRUE(seen_a.quiet && seen_b.quiet);
  EXPECT_EQ(seen_b.mine["what"], "Папка «Видео»");
  EXPECT_EQ(seen_b.mine["total"], 5);
  EXPECT_EQ(seen_b.mine["running"], true);
  EXPECT_EQ(seen_a.other["what"], "Папка «Видео»");
  EXPECT_EQ(seen_b.other["what"], "Папка «Фото»");

  EXPECT_EQ(toast_a, "Папка «Фото»: в Облаке 3 файла");
  EXPECT_EQ(toast_b, "Папка «Видео»: в Облаке 5 файлов");
  const Json end_a = scan_of(a).state_json();
  const Json end_b = scan_of(b).state_json();
  EXPECT_EQ(end_a["moved"], 3);
  EXPECT_EQ(end_b["moved"], 5);
  EXPECT_EQ(end_a["note"], "Готово.");
  EXPECT_EQ(end_b["note"], "Готово.");
  // A stop asked of one node leaves the other's next run alone.
  scan_of(a).stop_request();
  EXPECT_TRUE(scan_of(a).stop_asked());
  EXPECT_FALSE(scan_of(b).stop_asked());
  // Each import of several files kept its node's saves quiet only while it ran.
  EXPECT_FALSE(bulk_import_active(*a.node));
  EXPECT_FALSE(bulk_import_active(*b.node));
}

}  // namespace
}  // namespace korvel
