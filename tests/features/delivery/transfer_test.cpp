/*
 * Feeds transfer reports to one device and checks what each leaves behind: the queue item, the
 * "link" file event, the "tarni_transfer" progress totals and the status summary. A quiet transfer
 * merely marks the sender as seen, one outside the Cloud produces just the file event, and the
 * others also feed the totals and may move their item. Throttles, cached lists and expiring
 * notices depend on the clock, so the tests advance it by exact steps. The status tests reuse the
 * fixture for the parts of the summary on recent files, received files and disk space.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node_time.h"
#include "features/delivery/delivery.h"
#include "features/delivery/delivery_internal.h"
#include "tests/features/delivery/delivery_fixture.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class TransferTest : public testing::DeliveryHarness {
 protected:
  // The outbox folder is created up front because tests place files in it, and those files count
  // towards the upload totals.
  void SetUp() override {
    DeliveryHarness::SetUp();
    dev_ = &device("Компьютер", cloud_side_options());
    outbox_ = dev_->data() / "cloud_outbox";
    fs::create_directories(outbox_);
  }
  // quiet is worked out here from the cloud flag and the default name. A test that changes the
  // name afterwards must work it out again, or the two no longer agree.
  TransferContext ctx(std::string id, std::string dir, uint64_t size, bool cloud = true) {
    return TransferContext{std::move(id), std::move(dir), "файл.bin", peer_, size, dev_->node, cloud,
                           transfer_quiet_name(cloud, "файл.bin")};
  }
  // The item comes from peer_, the same peer that ctx() names, so reports and item belong to one
  // sender.
  TrItem in_item(std::string id, uint64_t size, std::string batch = "B") {
    TrItem t;
    t.id = std::move(id);
    t.dir = "in";
    t.batch = std::move(batch);
    t.name = "файл.bin";
    t.size = size;
    t.status = "announced";
    t.peer = peer_;
    return put(*dev_, t);
  }
  std::vector<Json> file_events() const { return dev_->events->of("link", "file"); }
  std::vector<Json> progress() const { return dev_->events->of("tarni_transfer"); }
  // The event of a forced call; null when the call sent none.
  Json forced() {
    const size_t before = progress().size();
    transfer_emit_progress(dev_->node, true);
    auto all = progress();
    // The counts are compared because the last event in the list may stem from an earlier call.
    return all.size() > before ? all.back() : Json();
  }

  testing::TestDevice* dev_ = nullptr;
  fs::path outbox_;
  const std::string peer_ = std::string(64, 'c');
  testing::JournalLog journal_;
};

TEST_F(TransferTest, QuietTransferOnlyStampsTheSender) {
  in_item("q", 10);
  TransferContext c = ctx("q", "in", 10);
  c.name = ".korvel-tarni-index";
  c.quiet = transfer_quiet_name(true, c.name);
  ASSERT_TRUE(c.quiet);
  // The sender is not fresh beforehand, so the change seen after the report comes from the report
  // itself.
  EXPECT_FALSE(device_fresh(*dev_->node, peer_));
  dev_->events->clear();
  transfer_set_state(c, "receiving", 5);
  EXPECT_TRUE(device_fresh(*dev_->node, peer_));
  EXPECT_TRUE(dev_->events->texts().empty());
  EXPECT_EQ(item(*dev_, "q").status, "announced");
}

TEST_F(TransferTest, TransferOutsideTheCloudOnlyProducesTheEvent) {
  in_item("x", 10);
  // An item with the same id is in the queue, yet neither direction touches it: the cloud flag
  // decides whether a report concerns the queue.
  transfer_set_state(ctx("x", "in", 10, false), "received", 10, "", "/tmp/x");
  transfer_set_state(ctx("x", "out", 10, false), "sending", 4);
  EXPECT_EQ(item(*dev_, "x").status, "announced");
  ASSERT_EQ(file_events().size(), 2u);
  Json e = file_events()[0];
  // The whole event is compared, so an added, dropped or renamed key fails here as well as a wrong
  // value.
  EXPECT_EQ(e, (Json{{"type", "link"}, {"kind", "file"}, {"id", "x"}, {"dir", "in"}, {"name", "файл.bin"},
                     {"peer", peer_}, {"size", 10}, {"done", 10}, {"state", "received"}, {"text", ""},
                     {"path", "/tmp/x"}, {"peer_name", device_name_of(*dev_->node, peer_)}, {"cloud", false}}));
  // Nothing counts as moving, so an idle device sends no progress at all.
  EXPECT_TRUE(forced().is_null());
}

TEST_F(TransferTest, IncomingStepsChangeTheItem) {
  in_item("a", 1000);
  transfer_set_state(ctx("a", "in", 1000), "receiving", 300);
  EXPECT_EQ(item(*dev_, "a").status, "receiving");
  EXPECT_EQ(item(*dev_, "a").done, 300u);
  // The reason is wrapped into a longer text that says the file waits to be continued, and done
  // stays at the 450 bytes that arrived.
  transfer_set_state(ctx("a", "in", 1000), "error", 450, "обрыв");
  EXPECT_EQ(item(*dev_, "a").status, "error");
  EXPECT_EQ(item(*dev_, "a").error, "прервано (обрыв) — ждёт продолжения");
  EXPECT_EQ(item(*dev_, "a").done, 450u);
  EXPECT_EQ(saved_items(*dev_), items(*dev_));
  // The report says 900 bytes, but a received file is complete, so done is set to the item's size
  // of 1000. It is also the whole batch, which is why the journal line follows at once.
  transfer_set_state(ctx("a", "in", 1000), "received", 900, "", "/cloud/a");
  EXPECT_EQ(item(*dev_, "a").status, "done");
  EXPECT_EQ(item(*dev_, "a").done, 1000u);
  EXPECT_EQ(saved_items(*dev_), items(*dev_));
  EXPECT_EQ(journal_.count("Получен 1 новый файл с «" + device_name_of(*dev_->node, peer_) + "»"), 1);
}

// A report can arrive after the cancel. Status and done stay as they were, while ts still moves
// on; the second added to the clock makes that visible.
TEST_F(TransferTest, LateReportNeverRevivesACanceledItem) {
  TrItem t = in_item("c", 10);
  transfer_cancel_item(dev_->node, t);
  clock_->advance(1s);
  const uint64_t ts = item(*dev_, "c").ts;
  transfer_set_state(ctx("c", "in", 10), "receiving", 5);
  EXPECT_EQ(item(*dev_, "c").status, "canceled");
  EXPECT_EQ(item(*dev_, "c").done, 0u);
  EXPECT_GT(item(*dev_, "c").ts, ts);
}

TEST_F(TransferTest, IncomingProgressRefreshesBadgesAtMostOnceASecond) {
  in_item("b", 100);
  DeliveryState& st = *delivery_state(*dev_->node);
  // last_badge is guarded by badge_mu, so it is copied out under the lock and compared afterwards.
  auto stamp = [&] {
    std::lock_guard lock(st.badge_mu);
    return st.last_badge;
  };
  // The first report sets the stamp. At 400 ms it must be unchanged, and at 1200 ms, more than a
  // second after the first, it must move.
  transfer_set_state(ctx("b", "in", 100), "receiving", 1);
  auto first = stamp();
  ASSERT_TRUE(first.has_value());
  clock_->advance(400ms);
  transfer_set_state(ctx("b", "in", 100), "receiving", 2);
  EXPECT_EQ(stamp(), first);
  clock_->advance(800ms);
  transfer_set_state(ctx("b", "in", 100), "receiving", 3);
  EXPECT_GT(*stamp(), *first);
}

TEST_F(TransferTest, OutgoingOutcomesLeaveTheItemToTheWorkerAndFeedTheTotals) {
  TrItem a;
  a.dir = "out";
  a.batch = "B";
  a.name = "a";
  a.size = 100;
  a.status = "waiting";
  a = put(*dev_, a);
  TrItem b = a;
  b.size = 300;
  b = put(*dev_, b);
  testing::write_file(outbox_ / "b.bin", std::string(300, 'x'));
  transfer_set_state(ctx(a.id, "out", 100), "sending", 0);
  EXPECT_EQ(item(*dev_, a.id).status, "sending");
  // A delivered report leaves the item in "sending", since its final status is for the worker to
  // set. The totals do take it into account.
  transfer_set_state(ctx(a.id, "out", 100), "delivered", 100, "ok");
  EXPECT_EQ(item(*dev_, a.id).status, "sending");
  transfer_set_state(ctx(b.id, "out", 300), "sending", 50);
  // Finished a gives 100 and moving b gives 50, so done is 150 of 100 + 300 = 400, while files
  // counts b alone. The copy of b in the outbox is not added on top of b's own 300 bytes.
  EXPECT_EQ(forced()["up"], (Json{{"files", 1}, {"done", 150}, {"total", 400}}));
  transfer_set_state(ctx(b.id, "out", 300), "error", 60, "сбой");
  EXPECT_EQ(item(*dev_, b.id).status, "sending");
  // A report for an id the queue does not know still counts.
  transfer_set_state(ctx("ghost", "out", 70), "sending", 7);
  // The failed b no longer contributes its bytes, which leaves 100 from a and 7 from the unknown
  // id.
  Json now = forced();
  EXPECT_EQ(now["up"]["done"], 107);
  EXPECT_EQ(file_events().back()["id"], "ghost");
}

TEST_F(TransferTest, ProgressEventThrottleAndReset) {
  // Idle, empty outbox, not paused: nothing.
  transfer_emit_progress(dev_->node, false);
  EXPECT_TRUE(progress().empty());
  // The first report is sent at once. The one at 100 ms is held back, and the one at 750 ms goes
  // out with the latest figures.
  transfer_note_state(dev_->node, false, "d1", "receiving", 1000, 0);
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0]["active"], true);
  clock_->advance(100ms);
  transfer_note_state(dev_->node, false, "d1", "receiving", 1000, 200);
  EXPECT_EQ(progress().size(), 1u);
  clock_->advance(650ms);
  transfer_note_state(dev_->node, false, "d1", "receiving", 1000, 400);
  ASSERT_EQ(progress().size(), 2u);
  EXPECT_EQ(progress()[1]["down"], (Json{{"files", 1}, {"done", 400}, {"total", 1000}}));
  // The only transfer fails: active turns false at once, and the totals start again.
  transfer_note_state(dev_->node, false, "d1", "error", 1000, 400);
  ASSERT_EQ(progress().size(), 3u);
  EXPECT_EQ(progress()[2]["active"], false);
  EXPECT_EQ(progress()[2]["down"], (Json{{"files", 0}, {"done", 0}, {"total", 0}}));
}

// A file lying in the outbox counts with its 10 bytes, but "b.part" is ignored. Waiting files
// alone do not make the device active: that takes a report of movement, and a pause turns it off
// again even though the transfer was not reported as ended.
TEST_F(TransferTest, QueuedFilesCountButMoveNothingWithoutAWorkerOrWhilePaused) {
  testing::write_file(outbox_ / "a.bin", std::string(10, 'x'));
  testing::write_file(outbox_ / "b.part", std::string(10, 'x'));
  transfer_emit_progress(dev_->node, false);
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0]["active"], false);
  EXPECT_EQ(progress()[0]["up"], (Json{{"files", 1}, {"done", 0}, {"total", 10}}));
  transfer_note_state(dev_->node, true, "u", "sending", 10, 1);
  EXPECT_EQ(progress().back()["active"], true);
  transfer_set_paused(dev_->node, true);
  EXPECT_EQ(progress().back()["active"], false);
  EXPECT_EQ(progress().back()["paused"], true);
}

TEST_F(TransferTest, FirstEventOfAPausedIdleDevice) {
  // The flag is set directly because transfer_set_paused sends an event itself. An idle device
  // that is not paused would send nothing, so the pause is the reason for this one.
  delivery_state(*dev_->node)->paused.store(true);
  transfer_emit_progress(dev_->node, false);
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0]["paused"], true);
  EXPECT_EQ(progress()[0]["active"], false);
}

class TransferStatusTest : public TransferTest {};

TEST_F(TransferStatusTest, RecentFilesNewestFirstAndCachedForAMinute) {
  if (!this_device_is_stationary(*dev_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  const fs::path cloud = dev_->node->cloud_dir;
  fs::create_directories(cloud);
  // The base lies a day back, so even the latest of these files is ten hours old and a file
  // written during the test is the newest.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
  struct File {
    const char* name;
    int hour;
  };
  for (File f : {File{"a.jpg", 10}, File{".hidden", 13}, File{"b.part", 14}, File{"c.pdf", 11}, File{"d.mp3", 9},
                 File{"e.txt", 12}, File{"f.png", 8}}) {
    testing::write_file(cloud / f.name, "x");
    fs::last_write_time(cloud / f.name, base + std::chrono::hours(f.hour));
  }
  auto names = [&] {
    std::vector<std::string> out;
    const Json status = transfer_status(*dev_->node);
    for (const auto& r : status["recent"]) out.push_back(r["name"]);
    return out;
  };
  // ".hidden" and "b.part" have the latest times and are still left out. The list ends after four
  // names, which drops f.png, the oldest.
  const std::vector<std::string> want{"e.txt", "c.pdf", "a.jpg", "d.mp3"};
  EXPECT_EQ(names(), want);
  testing::write_file(cloud / "new.txt", "x");
  clock_->advance(30s);
  EXPECT_EQ(names(), want);
  // A received-files notice makes the next summary list the folder again.
  in_item("r", 1);
  // Half a minute has passed, so the cached list would still be valid. The file completes its
  // batch, and the notice drops the cache early.
  transfer_set_state(ctx("r", "in", 1), "received", 1);
  EXPECT_EQ(names().at(0), "new.txt");
}

TEST_F(TransferStatusTest, ReceivingAndFinishedDisplays) {
  in_item("1", 100);
  in_item("2", 300);
  Json s = transfer_status(*dev_->node);
  EXPECT_EQ(s["receiving"]["active"], false);
  transfer_set_state(ctx("2", "in", 300), "receiving", 120);
  s = transfer_status(*dev_->node);
  // The whole batch is summed, with the file that has not started: two files, 100 + 300 bytes, 120
  // of them here. An announced batch alone was not active, and three minutes without a report end
  // the display.
  EXPECT_EQ(s["receiving"], (Json{{"count", 2}, {"done", 120}, {"total", 400},
                                  {"from_name", device_name_of(*dev_->node, peer_)}, {"active", true}}));
  clock_->advance(3min);
  EXPECT_TRUE(transfer_status(*dev_->node)["receiving"].is_null());

  for (const char* id : {"3", "4", "5"}) in_item(id, 1, "B3");
  for (const char* id : {"3", "4", "5"}) transfer_set_state(ctx(id, "in", 1), "received", 1);
  clock_->advance(1500ms);
  s = transfer_status(*dev_->node);
  // Three files of one byte add up to 3, yet done and total are both 1: a finished batch is shown
  // as simply complete. The display is there after 1.5 seconds and gone after 3.5, while the
  // received notice stays longer and is gone an hour later.
  EXPECT_EQ(s["receiving"], (Json{{"count", 3}, {"done", 1}, {"total", 1},
                                  {"from_name", device_name_of(*dev_->node, peer_)}, {"active", true},
                                  {"finished", true}}));
  clock_->advance(2s);
  s = transfer_status(*dev_->node);
  EXPECT_TRUE(s["receiving"].is_null());
  EXPECT_EQ(s["received"]["count"], 3);
  clock_->advance(1h);
  EXPECT_TRUE(transfer_status(*dev_->node)["received"].is_null());
}

// This device's own row too takes its disk from its record, not from a measure of the
// disk its Cloud folder lies on.
TEST_F(TransferStatusTest, StorageRowsSumWhatTheDevicesReport) {
  const std::string me = own_id(*dev_->node);
  const std::string a(64, '1'), b(64, '2'), c(64, '3');
  std::filesystem::create_directories(dev_->node->cloud_dir);
  testing::CloudSideStandIn::Steps hooks;
  hooks.storage_nodes = [=](LinkNode&) {
    // Device b is offline and gets no record below, so its row must appear with zeros and not be
    // left out.
    return std::vector<StorageCandidate>{{me, true}, {a, true}, {b, false}, {c, true}};
  };
  cloud_side_->set(hooks);
  {
    // The records are changed under topo_mu, and the block releases it before transfer_status
    // reads them.
    std::lock_guard lock(dev_->node->topo_mu);
    for (auto [id, free, total] : {std::tuple{a, 10u, 100u}, std::tuple{c, 5u, 50u}}) {
      DevRec rec;
      rec.id = id;
      rec.kind = "nas";
      rec.state = DevState{};
      rec.state->free = free;
      rec.state->total = total;
      dev_->node->topo[id] = rec;
    }
    // The own record is changed in place, so anything it already holds besides id and state is
    // kept; the records of a and c are replaced whole.
    DevRec& own = dev_->node->topo[me];
    own.id = me;
    own.state = DevState{};
    own.state->free = 1;
    own.state->total = 2;
  }
  Json s = transfer_status(*dev_->node);
  // The sums run over this device, a and c: 1 + 10 + 5 free and 2 + 100 + 50 in total. Rows keep
  // the order of the candidates, so index 0 is this device and index 2 is b.
  EXPECT_EQ(s["free"], 16);
  EXPECT_EQ(s["total"], 152);
  ASSERT_EQ(s["nodes"].size(), 4u);
  EXPECT_EQ(s["nodes"][0]["me"], true);
  EXPECT_EQ(s["nodes"][0]["free"], 1);
  EXPECT_EQ(s["nodes"][0]["total"], 2);
  EXPECT_EQ(s["nodes"][2]["free"], 0);
  EXPECT_EQ(s["nodes"][2]["online"], false);
  EXPECT_EQ(s["nodes"][1]["me"], false);
  EXPECT_EQ(s["mode"], "auto");
}

}  // namespace
}  // namespace korvel
