#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/runtime.h"
#include "core/diag.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/events.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/send_file.h"
#include "core/link/tarni.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/delivery/delivery.h"
#include "features/delivery/delivery_internal.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;
using testing::pair_in_memory;
using testing::JournalLog;

void queue_file(TestDevice& d, const std::string& name, std::string content, Queued rec) {
  fs::create_directories(cloud_outbox_folder(*d.node));
  testing::write_file(cloud_outbox_folder(*d.node) / name, content);
  auto& st = cloud_nodes_state(*d.node);
  std::lock_guard lock(st.outbox_mu);
  st.outbox[name] = std::move(rec);
}

size_t outbox_size(TestDevice& d) {
  auto& st = cloud_nodes_state(*d.node);
  std::lock_guard lock(st.outbox_mu);
  return st.outbox.size();
}

void set_mode(TestDevice& d, std::string mode, std::string node) {
  tarni_change(*d.node, [&](TarniSettings& r, std::string_view me, uint64_t now) {
    r.storage = Lww<StorageSetting>{StorageSetting{mode, node}, now, std::string(me)};
    return true;
  });
}

class QueueWorkerTest : public testing::LinkHarness {};

// A push that never moves data is dropped at the check after the stall limit; one that
// keeps reporting activity is not.
TEST_F(QueueWorkerTest, StalledPushIsDroppedAtTheLimit) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  pair_in_memory(a, b, true);
  testing::mark_device_kind(a, b);
  const std::string bid = own_id(*b.node);
  struct Seen {
    std::atomic<int> started{0};
    std::atomic<int> dropped{0};
    std::atomic<bool> active{false};
  };
  auto seen = std::make_shared<Seen>();
  cloud_nodes_state(*a.node).push = [seen](Link node, std::string device, fs::path,
                                           std::optional<std::pair<std::string, std::string>>)
      -> asio::awaitable<Result<std::string>> {
    ++seen->started;
    struct Drop {
      Seen& s;
      bool ended = false;
      ~Drop() {
        if (!ended) ++s.dropped;
      }
    } drop{*seen};
    // An active push reports now and then for 250 s and then succeeds.
    for (int i = 0; i < 50; ++i) {
      if (seen->active) device_fresh_stamp(*node, device);
      co_await sleep_for(std::chrono::seconds(5));
    }
    drop.ended = true;
    co_return std::string("x");
  };
  queue_file(a, "slow.bin", "data", Queued{bid, 1, {}});
  const MonoTime start = clock_->mono_now();
  drive(cloud_queue_worker(a.node));
  const auto took = clock_->mono_now() - start;
  EXPECT_EQ(seen->started, 1);
  EXPECT_EQ(seen->dropped, 1);
  EXPECT_GT(took, kPushStallLimit);
  EXPECT_LT(took, std::chrono::seconds(240));
  EXPECT_EQ(outbox_size(a), 1u);
  EXPECT_TRUE(fs::exists(cloud_outbox_folder(*a.node) / "slow.bin"));
  EXPECT_FALSE(transfer_worker_running(*a.node));

  seen->active = true;
  // The clock moves on only while the push has not begun or its last report is fresh: on a
  // loaded machine a push that reports every 5 s must not fall behind a clock that runs on
  // by itself, which would look like a stall.
  std::atomic<bool> done{false};
  std::thread pace([&] {
    while (!done) {
      if (seen->started < 2 || device_fresh(*a.node, bid)) clock_->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  run(cloud_queue_worker(a.node), std::chrono::seconds(120));
  done = true;
  pace.join();
  EXPECT_EQ(seen->started, 2);
  EXPECT_EQ(seen->dropped, 1);
  EXPECT_EQ(outbox_size(a), 0u);
  EXPECT_FALSE(fs::exists(cloud_outbox_folder(*a.node) / "slow.bin"));
}

// The real push to a device that takes the request and then reads nothing ends at the
// file send's own limit for a chunk (45 s), long before the queue's stall rule: the
// connection is closed as stalled, and the file stays queued.
TEST_F(QueueWorkerTest, AStuckRealPushEndsAtTheChunkLimit) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  pair_in_memory(a, b, true);
  testing::mark_device_kind(a, b);
  const std::string bid = own_id(*b.node);
  auto held = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(b.node->kinds.set("file", [held](LinkRequest&) -> asio::awaitable<Result<json>> {
    ++*held;
    co_await sleep_for(std::chrono::hours(24));
    co_return json{{"ok", true}};
  }));
  // Far more than the stream's flow-control window, so that the sender blocks.
  queue_file(a, "stuck.bin", std::string(48u << 20, 's'), Queued{bid, 1, {}});
  diag_clear();
  // The clock stands still until B holds the request, so that however long a busy machine
  // takes to get it there, no bound of the push's start runs out first; from then on the
  // clock moves and only the limits of the push are left to end it.
  auto ended = std::make_shared<std::promise<void>>();
  auto worker = ended->get_future();
  spawn(
      rt_->executor(),
      [](Link node, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
        co_await cloud_queue_worker(std::move(node));
        p->set_value();
      }(a.node, ended),
      "test worker");
  ASSERT_TRUE(testing::eventually([&] { return *held == 1; }, std::chrono::seconds(60)));
  const MonoTime start = clock_->mono_now();
  ASSERT_TRUE(testing::eventually([&] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  std::chrono::seconds(120), [this] { clock_->advance(std::chrono::seconds(1)); }));
  const auto took = clock_->mono_now() - start;
  EXPECT_EQ(*held, 1);
  EXPECT_GE(took, kChunkWriteLimit);
  EXPECT_LT(took, kPushStallLimit);
  bool queue_rule = false, chunk_limit = false, closed_stalled = false;
  for (const auto& line : diag_lines()) {
    queue_rule = queue_rule || line.find("данные не идут 3 мин") != std::string::npos;
    chunk_limit = chunk_limit ||
                  line.find("файл «stuck.bin» не отправлен: передача зависла: данные не уходят 45 с") != std::string::npos;
    closed_stalled =
        closed_stalled || line.find("link: соединение с " + short_id(bid) + " зависло — переподключусь") != std::string::npos;
  }
  EXPECT_FALSE(queue_rule);
  EXPECT_TRUE(chunk_limit);
  EXPECT_TRUE(closed_stalled);
  EXPECT_EQ(outbox_size(a), 1u);
  EXPECT_TRUE(fs::exists(cloud_outbox_folder(*a.node) / "stuck.bin"));
}

// A file queued while a pass runs (its save calls the worker, which is busy) waits: the
// busy call returns and changes nothing, the pass does not run again, and the next call
// places the file.
TEST_F(QueueWorkerTest, FileQueuedDuringAPassWaitsForTheNextCall) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  pair_in_memory(a, b, true);
  testing::mark_device_kind(a, b);
  const std::string bid = own_id(*b.node);
  auto pushed = std::make_shared<std::vector<std::string>>();
  cloud_nodes_state(*a.node).push = [pushed, bid, &a](Link node, std::string, fs::path path,
                                                      std::optional<std::pair<std::string, std::string>>)
      -> asio::awaitable<Result<std::string>> {
    pushed->push_back(path.filename().string());
    if (pushed->size() == 1) {
      queue_file(a, "second.bin", "2", Queued{bid, 1, {}});
      co_await cloud_queue_worker(node);  // busy: returns at once
    }
    co_return std::string("x");
  };
  queue_file(a, "first.bin", "1", Queued{bid, 1, {}});
  drive(cloud_queue_worker(a.node));
  EXPECT_EQ(*pushed, (std::vector<std::string>{"first.bin"}));
  EXPECT_EQ(outbox_size(a), 1u);
  EXPECT_FALSE(transfer_worker_running(*a.node));
  drive(cloud_queue_worker(a.node));
  EXPECT_EQ(*pushed, (std::vector<std::string>{"first.bin", "second.bin"}));
  EXPECT_EQ(outbox_size(a), 0u);
}

// A pass that runs while a save has its outbox copy in place but not yet its record (here
// the pass runs from the save's hook, as one started by a device coming on line would)
// leaves the file alone: read without its record, the file would be placed by the
// default rule (one copy, this stationary device first) and never reach the device the
// save chose. The save's own worker call then places it by its record.
TEST_F(QueueWorkerTest, AFileItsSaveIsStillPlacingIsLeftToTheSave) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  if (!this_device_is_stationary(*a.node)) GTEST_SKIP() << "this machine counts as a laptop";
  pair_in_memory(a, b, true);
  testing::mark_device_kind(a, b);
  const std::string bid = own_id(*b.node);
  struct Case {
    std::string mode;
    bool kept_here;  // the save itself keeps a copy in this device's Cloud
  };
  for (const Case& c : {Case{"default", false}, Case{"mirror", true}}) {
    SCOPED_TRACE(c.mode);
    const std::string name = c.mode + ".txt";
    const fs::path src = a.dir.path() / name;
    testing::write_file(src, "note of " + c.mode);
    set_mode(a, c.mode, c.mode == "default" ? bid : "");
    auto seen = std::make_shared<std::vector<std::string>>();
    cloud_nodes_state(*a.node).test_outbox_copied = [seen, name](Link node) -> asio::awaitable<void> {
      for (const OutboxEntry& e : cloud_outbox_files(*node)) seen->push_back(e.name);
      co_await cloud_queue_worker(node);
      for (const OutboxEntry& e : cloud_outbox_files(*node)) seen->push_back("after: " + e.name);
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(node->cloud_dir, ec)) seen->push_back("here: " + f.path().filename().string());
    };
    EXPECT_TRUE(drive(cloud_save(a.node, src, std::nullopt, cloud_batch_id(), true)));
    cloud_nodes_state(*a.node).test_outbox_copied = nullptr;
    std::vector<std::string> expected{name, "after: " + name};
    if (c.kept_here) expected.push_back("here: " + name);
    EXPECT_EQ(*seen, expected) << "the pass during the save placed nothing";
    EXPECT_EQ(testing::read_file(b.node->cloud_dir / name), "note of " + c.mode);
    EXPECT_EQ(fs::exists(a.node->cloud_dir / name), c.kept_here);
    EXPECT_FALSE(fs::exists(a.node->cloud_dir / (c.mode + " (1).txt")));
    EXPECT_EQ(outbox_size(a), 0u);
    EXPECT_TRUE(cloud_outbox_files(*a.node).empty());
  }
}

// A storage device that a pass found off line and that comes back on line before the
// pass ends gets its copy from the next run, not from that pass run again: the
// resumption's own worker call finds the pass running and changes nothing. The clock
// stands still, so no periodic run can come.
TEST_F(QueueWorkerTest, ADeviceBackDuringAPassWaitsForTheNextRun) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  TestDevice& c = device("C");
  pair_in_memory(a, b, true);
  pair_in_memory(a, c, true);
  testing::mark_device_kind(a, b);
  testing::mark_device_kind(a, c);
  struct Pushes {
    std::mutex mu;
    std::vector<std::string> to;
  };
  auto pushes = std::make_shared<Pushes>();
  cloud_nodes_state(*a.node).push = [pushes](Link node, std::string device, fs::path path,
                                             std::optional<std::pair<std::string, std::string>> transfer)
      -> asio::awaitable<Result<std::string>> {
    std::string first;
    size_t n = 0;
    {
      std::lock_guard lock(pushes->mu);
      pushes->to.push_back(device);
      first = pushes->to.front();
      n = pushes->to.size();
    }
    // The first device is not there for the first push.
    if (n == 1) co_return fail(ErrorKind::kClosed, "устройство не отвечает");
    // It comes back while the pass pushes to the second one.
    if (n == 2) node->emit(DeviceBack{first});
    co_return co_await cloud_send_item(node, device, path, transfer, true, false);
  };
  // Two copies wanted beside the one this device holds (when it is a storage device).
  queue_file(a, "back.bin", "back", Queued{std::nullopt, 3, {own_id(*a.node)}});
  run(cloud_queue_worker(a.node));
  std::vector<std::string> to;
  {
    std::lock_guard lock(pushes->mu);
    to = pushes->to;
  }
  ASSERT_EQ(to.size(), 2u) << "the pass ran again";
  EXPECT_NE(to[0], to[1]);
  EXPECT_EQ(outbox_size(a), 1u);
  run(cloud_queue_worker(a.node));
  {
    std::lock_guard lock(pushes->mu);
    to = pushes->to;
  }
  ASSERT_EQ(to.size(), 3u);
  EXPECT_EQ(to[2], to[0]);
  EXPECT_EQ(testing::read_file(b.node->cloud_dir / "back.bin"), "back");
  EXPECT_EQ(testing::read_file(c.node->cloud_dir / "back.bin"), "back");
  EXPECT_EQ(outbox_size(a), 0u);
  EXPECT_FALSE(transfer_worker_running(*a.node));
}

TEST_F(QueueWorkerTest, PauseStopsAfterTheCurrentFile) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  pair_in_memory(a, b, true);
  testing::mark_device_kind(a, b);
  const std::string bid = own_id(*b.node);
  auto pushes = std::make_shared<std::atomic<int>>(0);
  cloud_nodes_state(*a.node).push = [pushes](Link node, std::string, fs::path,
                                             std::optional<std::pair<std::string, std::string>>)
      -> asio::awaitable<Result<std::string>> {
    ++*pushes;
    delivery_state(*node)->paused = true;
    co_return std::string("x");
  };
  queue_file(a, "one.bin", "1", Queued{bid, 1, {}});
  queue_file(a, "two.bin", "2", Queued{bid, 1, {}});
  drive(cloud_queue_worker(a.node));
  EXPECT_EQ(*pushes, 1);
  EXPECT_EQ(outbox_size(a), 1u);
  EXPECT_FALSE(transfer_worker_running(*a.node));
  // While paused, no run starts.
  drive(cloud_queue_worker(a.node));
  EXPECT_EQ(*pushes, 1);
  delivery_state(*a.node)->paused = false;
  drive(cloud_queue_worker(a.node));
  EXPECT_EQ(*pushes, 2);
  EXPECT_EQ(outbox_size(a), 0u);
}

// Mirror and default device with three storage devices, one of them off line.
TEST_F(QueueWorkerTest, MirrorAndDefaultWithOneDeviceOffLine) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  TestDevice& c = device("C");
  if (!this_device_is_stationary(*a.node)) GTEST_SKIP() << "this machine counts as a laptop";
  pair_in_memory(a, b, true);
  pair_in_memory(a, c, true);
  testing::mark_device_kind(a, b);
  testing::mark_device_kind(a, c);
  const std::string bid = own_id(*b.node), cid = own_id(*c.node);
  stop(c);
  JournalLog journal;

  const fs::path src = a.dir.path() / "mirror.jpg";
  testing::write_file(src, std::string(100'000, 'm'));
  set_mode(a, "mirror", "");
  EXPECT_TRUE(drive(cloud_save(a.node, src, std::nullopt, cloud_batch_id(), true)));
  EXPECT_EQ(testing::read_file(a.node->cloud_dir / "mirror.jpg"), testing::read_file(src));
  EXPECT_EQ(testing::read_file(b.node->cloud_dir / "mirror.jpg"), testing::read_file(src));
  EXPECT_FALSE(fs::exists(c.dir.path() / "cloud" / "mirror.jpg"));
  EXPECT_EQ(outbox_size(a), 0u);
  EXPECT_TRUE(cloud_outbox_files(*a.node).empty());
  EXPECT_EQ(journal.count("«mirror.jpg» — в очереди Облака, копий: 2 (ждёт компьютер, сервер или NAS)"), 1);
  // The page learns the section of the copy kept here: a JPEG without camera data is a picture.
  EXPECT_EQ(a.events->of("link", "cloud_saved"),
            (std::vector<json>{json{{"type", "link"}, {"kind", "cloud_saved"}, {"device", own_id(*a.node)},
                                    {"name", "mirror.jpg"}, {"cat", "image"}}}));

  const fs::path doc = a.dir.path() / "doc.pdf";
  testing::write_file(doc, "pdf");
  set_mode(a, "default", cid);
  EXPECT_TRUE(drive(cloud_save(a.node, doc, std::nullopt, cloud_batch_id(), true)));
  EXPECT_FALSE(fs::exists(a.node->cloud_dir / "doc.pdf"));
  EXPECT_EQ(a.events->of("link", "cloud_saved").size(), 1u) << "a file kept elsewhere is not announced as saved here";
  EXPECT_FALSE(fs::exists(b.node->cloud_dir / "doc.pdf"));
  ASSERT_EQ(outbox_size(a), 1u);
  {
    auto& st = cloud_nodes_state(*a.node);
    std::lock_guard lock(st.outbox_mu);
    EXPECT_EQ(st.outbox.at("doc.pdf"), (Queued{cid, 1, {}}));
  }
  start(c);
  pair_in_memory(a, c, true);
  // C coming back may start a worker of its own first; this run then ends at once and
  // the other one carries the file: wait for the outbox either way.
  drive(cloud_queue_worker(a.node));
  EXPECT_TRUE(testing::eventually([&] { return outbox_size(a) == 0; }, std::chrono::seconds(30),
                                  [&] { drive(cloud_queue_worker(a.node)); }));
  EXPECT_EQ(testing::read_file(c.node->cloud_dir / "doc.pdf"), "pdf");
  EXPECT_EQ(outbox_size(a), 0u);
  // C's name reaches A with the device sync after the restart, or not yet: «C» or «Узел».
  int moves = 0;
  for (const auto& item : journal.items()) moves += item.value("text", "").starts_with("Очередь Облака: «doc.pdf» → «");
  EXPECT_EQ(moves, 1) << nlohmann::json(journal.items()).dump();
}

TEST_F(QueueWorkerTest, RecordOfAGoneDeviceIsPlacedAnywhere) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  pair_in_memory(a, b, true);
  testing::mark_device_kind(a, b);
  const std::string bid = own_id(*b.node);
  auto to = std::make_shared<std::vector<std::string>>();
  cloud_nodes_state(*a.node).push = [to](Link, std::string device, fs::path,
                                         std::optional<std::pair<std::string, std::string>>)
      -> asio::awaitable<Result<std::string>> {
    to->push_back(device);
    co_return std::string("x");
  };
  // Copies 0 counts as one; the fixed device is no storage device any more.
  queue_file(a, "f.bin", "f", Queued{std::string(64, 'e'), 0, {}});
  // A queued file without a record counts as one copy to any device.
  queue_file(a, "g.bin", "g", Queued{});
  {
    auto& st = cloud_nodes_state(*a.node);
    std::lock_guard lock(st.outbox_mu);
    st.outbox.erase("g.bin");
    st.outbox["gone.bin"] = Queued{std::nullopt, 1, {}};
  }
  drive(cloud_queue_worker(a.node));
  EXPECT_EQ(outbox_size(a), 0u);
  EXPECT_TRUE(cloud_outbox_files(*a.node).empty());
  if (!this_device_is_stationary(*a.node)) {
    EXPECT_EQ(*to, (std::vector<std::string>{bid, bid}));
  }
  auto saved = outbox_from_text(testing::read_file(a.data() / "cloud_outbox.json"));
  ASSERT_OK(saved);
  EXPECT_TRUE(saved->empty());
}

// An announcement tells the node the open transfers once; the one it already holds is
// marked there, and a second announcement offers only what came since.
TEST_F(QueueWorkerTest, AnnouncementMarksWhatTheNodeHolds) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  pair_in_memory(a, b, true);
  const std::string bid = own_id(*b.node);
  queue_file(a, "held.jpg", "same bytes", Queued{bid, 1, {}});
  queue_file(a, "new.jpg", "other", Queued{bid, 1, {}});
  fs::create_directories(b.node->cloud_dir);
  testing::write_file(b.node->cloud_dir / "held.jpg", "same bytes");
  transfer_enqueue_out(a.node, "held.jpg", "held.jpg", 10, "b1");
  transfer_enqueue_out(a.node, "new.jpg", "new.jpg", 5, "b1");
  drive(transfer_announce(a.node, bid));
  auto items = transfer_snapshot(*a.node);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& t : items) {
    EXPECT_EQ(t.announced, std::vector<std::string>{bid}) << t.name;
    EXPECT_EQ(t.hash.size(), 64u) << t.name;
    EXPECT_EQ(t.have, t.name == "held.jpg" ? std::vector<std::string>{bid} : std::vector<std::string>{}) << t.name;
  }
  auto open = transfer_item_open(*a.node, "held.jpg");
  ASSERT_TRUE(open);
  EXPECT_TRUE(transfer_item_has_name(*a.node, open->id, bid));
  transfer_enqueue_out(a.node, "later.jpg", "later.jpg", 1, "b2");
  drive(transfer_announce(a.node, bid));
  for (const auto& t : transfer_snapshot(*a.node)) EXPECT_EQ(t.announced, std::vector<std::string>{bid}) << t.name;
}

// Cancelling the whole upload deletes the queued files and empties the map; the folder's
// other files stay.
TEST_F(QueueWorkerTest, CancelAllDeletesOnlyTheQueuedFiles) {
  TestDevice& a = device("A");
  queue_file(a, "one.bin", "1", Queued{std::nullopt, 1, {}});
  queue_file(a, "two.bin", "2", Queued{std::nullopt, 2, {}});
  testing::write_file(cloud_outbox_folder(*a.node) / ".keep", "k");
  testing::write_file(cloud_outbox_folder(*a.node) / "three.bin.part", "p");
  // Entries whose files are gone, or were never listed, go with the rest.
  auto add_entry = [&](const std::string& name) {
    auto& st = cloud_nodes_state(*a.node);
    std::lock_guard lock(st.outbox_mu);
    st.outbox[name] = Queued{std::nullopt, 1, {}};
  };
  add_entry("gone.bin");
  add_entry(".keep");
  transfer_cancel_all(a.node);
  EXPECT_FALSE(fs::exists(cloud_outbox_folder(*a.node) / "one.bin"));
  EXPECT_FALSE(fs::exists(cloud_outbox_folder(*a.node) / "two.bin"));
  EXPECT_TRUE(fs::exists(cloud_outbox_folder(*a.node) / ".keep"));
  EXPECT_TRUE(fs::exists(cloud_outbox_folder(*a.node) / "three.bin.part"));
  EXPECT_EQ(outbox_size(a), 0u);
  auto saved = outbox_from_text(testing::read_file(a.data() / "cloud_outbox.json"));
  ASSERT_OK(saved);
  EXPECT_TRUE(saved->empty());

  // With no queued file left the map is emptied all the same.
  add_entry("gone.bin");
  transfer_cancel_all(a.node);
  EXPECT_EQ(outbox_size(a), 0u);
  saved = outbox_from_text(testing::read_file(a.data() / "cloud_outbox.json"));
  ASSERT_OK(saved);
  EXPECT_TRUE(saved->empty());
}

// Pairs `a` with the desktop `b` and makes `b` the device a's saves go to: they queue their
// files in a's outbox. b's id.
std::string save_toward(TestDevice& a, TestDevice& b) {
  pair_in_memory(a, b, true);
  testing::mark_device_kind(a, b);
  const std::string bid = own_id(*b.node);
  set_mode(a, "default", bid);
  return bid;
}

// The names in the outbox folder, hidden and partial files included, in order.
std::vector<std::string> outbox_folder_names(TestDevice& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(cloud_outbox_folder(*d.node), ec)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A save whose outbox copy cannot be made durable says it failed and takes the copy back
// out: no pass finds a file that has no record and places it by the default rule, and
// the next save of the file gets its name.
TEST_F(QueueWorkerTest, ASaveWhoseFolderSyncFailsLeavesNoCopyInTheOutbox) {
  TestDevice& a = device("A");
  save_toward(a, device("B"));
  const fs::path src = a.dir.path() / "note.txt";
  testing::write_file(src, "note");
  const fs::path outbox = cloud_outbox_folder(*a.node);
  cloud_nodes_state(*a.node).test_folder_sync = [outbox](const fs::path& dir) -> Status {
    if (dir == outbox) return fail(Error::from_errno(EIO, ""));
    return fsync_folder(dir);
  };
  EXPECT_FALSE(drive(cloud_save(a.node, src, std::nullopt, cloud_batch_id(), false)));
  cloud_nodes_state(*a.node).test_folder_sync = nullptr;
  const auto errors = a.events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["text"].get<std::string>().starts_with("Не сохранено в Облако: не записать папку "))
      << errors[0]["text"];
  EXPECT_EQ(outbox_folder_names(a), std::vector<std::string>{});
  EXPECT_EQ(outbox_size(a), 0u);

  EXPECT_TRUE(drive(cloud_save(a.node, src, std::nullopt, cloud_batch_id(), false)));
  EXPECT_EQ(outbox_folder_names(a), std::vector<std::string>{"note.txt"});
  EXPECT_EQ(outbox_size(a), 1u);
}

// A save that puts its copy into the outbox after a cancel-all listed the folder keeps
// its record with its file: the cancel forgets only the records of the files it removed.
TEST_F(QueueWorkerTest, CancelAllKeepsTheRecordOfASaveThatLandsAfterItsListing) {
  TestDevice& a = device("A");
  const std::string bid = save_toward(a, device("B"));
  queue_file(a, "old.bin", "1", Queued{std::nullopt, 1, {}});
  const fs::path src = a.dir.path() / "late.txt";
  testing::write_file(src, "late");
  bool saved = false;
  delivery_state(*a.node)->test_cancel_listed = [&] {
    saved = drive(cloud_save(a.node, src, std::nullopt, cloud_batch_id(), false));
  };
  transfer_cancel_all(a.node);
  delivery_state(*a.node)->test_cancel_listed = nullptr;
  EXPECT_TRUE(saved);
  EXPECT_EQ(outbox_folder_names(a), std::vector<std::string>{"late.txt"});
  auto& st = cloud_nodes_state(*a.node);
  {
    std::lock_guard lock(st.outbox_mu);
    ASSERT_EQ(st.outbox.size(), 1u);
    EXPECT_EQ(st.outbox.begin()->first, "late.txt");
    EXPECT_EQ(st.outbox.begin()->second.only, bid);
  }
  auto stored = outbox_from_text(testing::read_file(a.data() / "cloud_outbox.json"));
  ASSERT_OK(stored);
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_TRUE(stored->contains("late.txt"));
}

}  // namespace
}  // namespace korvel
