#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/environment.h"
#include "core/link/devices.h"
#include "core/link/link_state.h"
#include "core/link/lock_state.h"
#include "core/link/netstats.h"
#include "core/link/pairing.h"
#include "core/link/state_writer.h"
#include "core/link/tarni.h"
#include "features/famcloud/famcloud_internal.h"
#include "features/gateway/gateway_internal.h"
#include "features/notify/notify.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TestDevice;

// Clears the writer's fault at the end of a test, whatever it asserted.
struct FaultGuard {
  explicit FaultGuard(std::function<bool(const fs::path&)> fails) { test_state_file_fault(std::move(fails)); }
  ~FaultGuard() { test_state_file_fault({}); }
};

// The link state files that a node with every feature saves on its own, each saved while
// the disk refuses that file: the save says so (its answer or a log line naming the file)
// and the file keeps what it held. The old text differs from anything the node would
// write, so a write that got past the writer, or a save that skipped it, shows in the
// file. (Files saved only by a command answer the command with the same error.)
TEST(StateFilesTest, AFailedSaveIsReportedAndTheOldFileKept) {
  testing::LinkTestRuntime rt;
  auto env = std::make_shared<MemoryEnvironment>(default_clock());
  TestDevice dev;
  ASSERT_OK(dev.start(rt.runtime(), TestDevice::loopback_options(env)));
  LinkNode& node = *dev.node;

  struct Case {
    std::string file;
    // Saves the file; a save that answers gives its answer, the others log.
    std::function<std::optional<Status>()> save;
  };
  const auto logs = [&node](void (*save)(LinkNode&)) {
    return [&node, save] {
      save(node);
      return std::optional<Status>();
    };
  };
  const std::string other(64, 'b');
  const std::vector<Case> cases = {
      {"link_tarni.json", logs(tarni_settings_save)},
      {"link_lock.json", logs(lock_state_save)},
      {"link_sec.json", logs(sec_save)},
      {"link_storage.json", logs(publish_link_state)},
      {"link_topo.json", logs(topo_save)},
      {"link_peers.json", logs(peers_save)},
      {"link_stats.json", [&] { return std::optional<Status>(netstats_save(*node.stats)); }},
      {"link_wake.json", logs(wake_save)},
      {"link_notify.json", logs(notify_store_save)},
      {"link_gateway.json", logs(gw::save_owner)},
      {"link_gateways.json", logs(gw::save_joined)},
      {"link_famcloud.json", logs(famcloud::owner_save)},
      // Taking a device off the list of accepted ones saves the list.
      {"link_pair_in.json",
       [&] {
         {
           std::lock_guard lock(node.pair_pending_mu);
           node.pair_pending.push_back(PairPending{other, "Другое", 1});
         }
         pair_pending_confirm(node, other);
         return std::optional<Status>();
       }},
  };
  const std::string kept = "{\"kept\":true}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = node.data_dir / c.file;
    const std::string top = "не сохранить файл " + c.file + " на устройстве";
    std::optional<Status> answer;
    {
      // Set first and checked before it goes: the node's own periodic saves of the file
      // meet the same disk meanwhile.
      FaultGuard fault([&](const fs::path& p) { return p.filename() == c.file; });
      testing::write_file(path, kept);
      env->log_clear();
      answer = c.save();
      if (answer) {
        ASSERT_FALSE(answer->has_value());
        EXPECT_NE(answer->error().long_text().find(top), std::string::npos) << answer->error().long_text();
      } else {
        bool logged = false;
        for (const std::string& line : env->log_lines()) logged = logged || line.find(top) != std::string::npos;
        EXPECT_TRUE(logged) << "no log line says the file was not saved";
      }
      EXPECT_EQ(testing::read_file(path), kept);
    }
    // With the disk back the same save writes the file.
    answer = c.save();
    if (answer) {
      EXPECT_OK(*answer);
    }
    EXPECT_NE(testing::read_file(path), kept);
  }
  // A security settings file that was not saved is a security matter: it is in the journal.
  bool journalled = false;
  for (const auto& e : env->journal_entries()) journalled = journalled || e.text == "Настройки безопасности не сохранены";
  EXPECT_TRUE(journalled);
}

// Two saves of the lock state that overlap: the first one's write fails, and while it logs
// that, the lock is set and saved again. The page is left on the newer state: the older
// view, coming late, is not sent after it.
TEST(StateFilesTest, ALateLockViewIsNotSentAfterANewerOne) {
  testing::LinkTestRuntime rt;
  auto env = std::make_shared<MemoryEnvironment>(default_clock());
  TestDevice dev;
  ASSERT_OK(dev.start(rt.runtime(), TestDevice::loopback_options(env)));
  LinkNode& node = *dev.node;
  std::atomic<bool> refuse{true};
  FaultGuard fault([&](const fs::path& p) { return p.filename() == "link_lock.json" && refuse.exchange(false); });
  (void)env->log_follow(make_sink([&](std::string text) {
    if (text.find("link_lock.json") == std::string::npos) return;
    {
      std::lock_guard lock(node.sec_mu);
      node.sec.locked = true;
    }
    lock_state_save(node);
  }));
  dev.events->clear();
  lock_state_save(node);
  env->log_unfollow();
  const auto locks = dev.events->of("link", "lock");
  ASSERT_FALSE(locks.empty());
  EXPECT_EQ(locks.back()["locked"], true);
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(node.data_dir / "link_lock.json"))["locked"], true);
}

}  // namespace
}  // namespace korvel
