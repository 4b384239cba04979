#include "features/cloud/cloud_internal.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/diag.h"
#include "features/chat/chat.h"
#include "features/security/pin.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::JournalLog;
using testing::TestDevice;

bool diag_has(std::string_view line) {
  auto lines = diag_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); });
}

std::string msg(const Result<nlohmann::json>& r) { return r ? std::string() : r.error().message(); }

class CloudOpenTest : public ::testing::Test {
 protected:
  void start() {
    diag_clear();
    ASSERT_OK(testing::start_device(dev_, rt_->runtime()));
    node_ = dev_.node.get();
  }
  // Stops the node and its runtime and starts the same device again.
  void restart() {
    node_ = nullptr;
    dev_.node.reset();
    dev_.published.clear();
    rt_ = std::make_unique<testing::LinkTestRuntime>();
    start();
  }
  void set_stealth(bool on) {
    std::lock_guard lock(node_->sec_mu);
    if (on) {
      node_->sec.stealth = Stealth{.since = 1};
    } else {
      node_->sec.stealth.reset();
    }
  }
  // Another own device, which can lift a lock of this one; only the peer list knows it, and
  // it goes again before anything would send to it.
  void pair_another(bool paired = true) {
    std::lock_guard lock(node_->peers_mu);
    if (paired) {
      node_->peers.push_back(Peer{.id = std::string(64, 'b'), .name = "Телефон"});
    } else {
      node_->peers.clear();
    }
  }
  bool device_copy() {
    auto kf = vault_read_keyfile(*node_->vault);
    return kf && kf->has_device_copy();
  }

  JournalLog journal_;
  std::unique_ptr<testing::LinkTestRuntime> rt_ = std::make_unique<testing::LinkTestRuntime>();
  TestDevice dev_;  // released before the runtime
  LinkNode* node_ = nullptr;
};

TEST_F(CloudOpenTest, FirstStartCreatesTheCloudAndTheNextOpensItWithTheDeviceKey) {
  start();
  EXPECT_TRUE(vault_is_open(*node_->vault));
  EXPECT_TRUE(device_copy());
  EXPECT_TRUE(diag_has("tarni: локальное Облако создано без PIN (ключ устройства)"));
  EXPECT_EQ(journal_.count(kCloudCreatedDeviceJournal), 1);
  ASSERT_OK(kv_put(*node_, "doc", nlohmann::json{{"a", 1}}));

  restart();
  EXPECT_TRUE(vault_is_open(*node_->vault));
  EXPECT_TRUE(diag_has("tarni: локальное Облако открыто без PIN (ключ устройства)"));
  EXPECT_EQ(journal_.count(kCloudCreatedDeviceJournal), 1);
  auto doc = kv_get(*node_, "doc");
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["a"], 1);
}

TEST_F(CloudOpenTest, OlderInstallWithoutDeviceCopyNeedsThePinOneLastTime) {
  start();
  ASSERT_OK(security_apply(*node_, {}, {}, "123456"));
  ASSERT_OK(vault_drop_device_copy(*node_->vault));

  restart();
  EXPECT_FALSE(vault_is_open(*node_->vault));
  EXPECT_TRUE(diag_has("tarni: прежняя установка без копии ключа под ключом устройства — PIN нужен один последний раз"));
  EXPECT_EQ(msg(kv_get(*node_, "doc")), kClosedLastPinText);
  EXPECT_TRUE(is_browser_locked(*node_));
  EXPECT_EQ(dev_.events->of("link", "lock").back()["last"], true);

  ASSERT_OK(pin_unlock(*node_, "123456"));
  EXPECT_TRUE(device_copy());
  EXPECT_EQ(journal_.count(kDeviceCopyStoredJournal), 1);

  restart();
  EXPECT_TRUE(vault_is_open(*node_->vault));
  EXPECT_FALSE(is_browser_locked(*node_));
}

TEST_F(CloudOpenTest, StealthModeKeepsNoDeviceCopyAndTheCloudClosed) {
  start();
  set_stealth(true);
  cloud_keywrap_sync(*node_);
  EXPECT_FALSE(device_copy());
  EXPECT_EQ(journal_.count(kDeviceCopyDroppedJournal), 1);
  // An open Cloud stays usable until something closes it.
  EXPECT_TRUE(cloud_ensure_open(*node_));

  cloud_close(*node_);
  EXPECT_FALSE(cloud_ensure_open(*node_));
  EXPECT_EQ(cloud_closed_reason(*node_), kClosedStealthText);
  cloud_open_at_start(*node_);
  EXPECT_FALSE(vault_is_open(*node_->vault));

  set_stealth(false);
  EXPECT_FALSE(cloud_ensure_open(*node_));  // no device copy any more: the PIN is needed
  EXPECT_EQ(cloud_closed_reason(*node_), kClosedPinText);
}

TEST_F(CloudOpenTest, ClosedReasonFollowsTheFirstMatch) {
  start();
  ASSERT_OK(security_apply(*node_, {}, {}, "123456"));
  cloud_close(*node_);
  EXPECT_EQ(cloud_closed_reason(*node_), kClosedPinText);  // device copy present
  ASSERT_OK(vault_drop_device_copy(*node_->vault));
  EXPECT_EQ(cloud_closed_reason(*node_), kClosedLastPinText);
  {
    std::lock_guard lock(node_->sec_mu);
    node_->sec.locked = true;
  }
  // Alone, the PIN lifts the lock: the Cloud asks for it as before.
  EXPECT_EQ(cloud_closed_reason(*node_), kClosedLastPinText);
  pair_another();
  EXPECT_EQ(cloud_closed_reason(*node_), kClosedLockedText);
  set_stealth(true);
  EXPECT_EQ(cloud_closed_reason(*node_), kClosedStealthText);
}

TEST_F(CloudOpenTest, CloseEmptiesTheChatCachesAndTheOpenCacheAlsoWhenClosed) {
  start();
  for (int round = 0; round < 2; ++round) {
    ChatState& chat = *chat_of(*node_);
    {
      std::lock_guard lock(chat.list_mu);
      chat.list_cache["x"] = ChatListEntry{nullptr, 1};
    }
    {
      std::lock_guard lock(chat.pending_mu);
      chat.pending["y"] = ChatPending{};
    }
    testing::write_file(dev_.data() / "cache" / "open" / "f.bin", "data");
    cloud_close(*node_);
    EXPECT_FALSE(vault_is_open(*node_->vault));
    EXPECT_TRUE(chat.list_cache.empty());
    EXPECT_TRUE(chat.pending.empty());
    EXPECT_FALSE(fs::exists(dev_.data() / "cache" / "open"));
  }
}

// Two first callers never race: one creates, the others find the Cloud open.
TEST_F(CloudOpenTest, ConcurrentFirstOpeningsCreateTheCloudOnce) {
  start();
  ASSERT_TRUE(testing::forget_local_cloud(*node_));
  const int before = journal_.count(kCloudCreatedDeviceJournal);

  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { opened += cloud_ensure_open(*node_) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 8);
  EXPECT_EQ(journal_.count(kCloudCreatedDeviceJournal), before + 1);
}

TEST_F(CloudOpenTest, LockedBrowserOpensNothing) {
  start();
  ASSERT_OK(security_apply(*node_, {}, {}, "123456"));
  browser_lock_set(*node_, true, "Телефон");
  EXPECT_FALSE(cloud_ensure_open(*node_));
  EXPECT_FALSE(cloud_open_device_key(*node_, true, true));
  // Alone, the PIN lifts the lock; with another own device, that device does too.
  EXPECT_EQ(msg(kv_get(*node_, "doc")), kClosedPinText);
  pair_another();
  EXPECT_EQ(msg(kv_get(*node_, "doc")), kClosedLockedText);
  pair_another(false);
  browser_lock_set(*node_, false, "Телефон");  // the device copy opens it without the PIN
  EXPECT_TRUE(vault_is_open(*node_->vault));
  EXPECT_TRUE(diag_has("tarni: разблокировано с другого устройства — локальное Облако открыто без PIN"));
}

// Files saved while the Cloud was closed move in when it opens, each with its journal
// line, once also when the Cloud opens twice in quick succession.
TEST_F(CloudOpenTest, FilesQueuedWhileClosedMoveInWithTheirJournalLines) {
  start();
  cloud_close(*node_);
  const fs::path moved = dev_.dir.path() / "moved.jpg";
  const fs::path copied = dev_.dir.path() / "copied.pdf";
  testing::write_file(moved, "m");
  testing::write_file(copied, "c");
  ASSERT_OK(vault_pending_add(*node_->vault, moved, FileMeta{.name = "moved.jpg"}, true));
  ASSERT_OK(vault_pending_add(*node_->vault, copied, FileMeta{.name = "copied.pdf"}, false));
  ASSERT_EQ(vault_pending_count(*node_->vault), 2u);

  ASSERT_TRUE(cloud_ensure_open(*node_));
  on_cloud_opened(*node_);
  const std::string moved_line = "«moved.jpg» — в Облаке этого устройства (ждал PIN)";
  const std::string copied_line = "«copied.pdf» — в Облаке этого устройства (ждал PIN)";
  ASSERT_TRUE(testing::eventually([&] { return journal_.count(moved_line) + journal_.count(copied_line) >= 2; }));
  ASSERT_TRUE(testing::eventually([&] { return !dev_.events->of("tarni", "changed").empty(); }));
  EXPECT_EQ(journal_.find(moved_line)["kind"], "cloud");
  EXPECT_EQ(vault_pending_count(*node_->vault), 0u);
  EXPECT_EQ(vault_files_sorted(*node_->vault).size(), 2u);
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_TRUE(fs::exists(copied));
  // Nothing is left for a later opening.
  on_cloud_opened(*node_);
  EXPECT_EQ(journal_.count(moved_line), 1);
  EXPECT_EQ(journal_.count(copied_line), 1);
  EXPECT_EQ(vault_files_sorted(*node_->vault).size(), 2u);
}

// The headless flag cannot be cleared, so this runs in a child process of its own.
TEST(CloudOpenHeadlessTest, HeadlessServerCreatesNoCloud) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_headless();
        bool ok = false;
        {
          // Ended before the exit, which passes every destructor: the device's folder goes.
          testing::LinkTestRuntime rt;
          TestDevice dev;
          ok = testing::start_device(dev, rt.runtime()).has_value();
          ok = ok && !vault_exists(*dev.node->vault);
          auto doc = kv_get(*dev.node, "doc");
          ok = ok && !doc && doc.error().message() == kClosedHeadlessText;
          ok = ok && !vault_exists(*dev.node->vault);
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel
