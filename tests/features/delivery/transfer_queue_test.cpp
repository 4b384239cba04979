/*
 * Drives the transfer queue of one test device through the calls that add, finish, cancel, clear
 * and query its items, then checks the queue, its saved copy, the published "xfer" events and the
 * journal. The fixture puts items straight into the queue with a chosen status, so a test starts
 * from the state it needs without running a transfer. Time comes from a clock that the tests
 * advance by hand, which makes the throttle and timestamp checks repeatable. A plain test at the
 * end covers the Russian plural forms of the received-files text.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/link/device_names.h"
#include "features/delivery/delivery.h"
#include "tests/features/delivery/delivery_fixture.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class TransferQueueTest : public testing::DeliveryHarness {
 protected:
  // The harness is set up before a device is requested from it. dev_ points at an object that
  // device() returned by reference, so the fixture does not own it.
  void SetUp() override {
    DeliveryHarness::SetUp();
    dev_ = &device("Ноутбук", cloud_side_options());
  }
  // The id is left empty, so tests work with the id of the item that put() returns. The size of
  // 700 is the value that a successful outcome must later copy into done.
  TrItem out_item(std::string status, std::string qname = {}) {
    TrItem t;
    t.dir = "out";
    t.batch = "b";
    t.name = "отчёт.pdf";
    t.size = 700;
    t.status = std::move(status);
    t.qname = std::move(qname);
    return put(*dev_, t);
  }
  TrItem in_item(std::string id, std::string status, std::string batch = "b", std::string note = {}) {
    TrItem t;
    t.id = std::move(id);
    t.dir = "in";
    t.batch = std::move(batch);
    t.name = "f";
    t.size = 10;
    t.status = std::move(status);
    t.peer = peer_;
    t.note = std::move(note);
    return put(*dev_, t);
  }
  // Counts from the last events->clear(), so a test clears first when its setup has already
  // published.
  size_t transfer_events() const { return dev_->events->of("xfer").size(); }

  testing::TestDevice* dev_ = nullptr;
  const std::string peer_ = std::string(64, 'a');
  testing::JournalLog journal_;
};

// Enqueueing publishes an event of its own, hence the clear. Progress calls at 0, 100 and 200 ms
// then give one event, sent by the first of them; the call at 350 ms is past the 300 ms window and
// gives the second.
TEST_F(TransferQueueTest, ProgressPublicationsAreThrottledTo300ms) {
  transfer_enqueue_out(dev_->node, "q", "f", 1, "b");
  dev_->events->clear();
  transfer_publish(dev_->node, true);
  clock_->advance(100ms);
  transfer_publish(dev_->node, true);
  clock_->advance(100ms);
  transfer_publish(dev_->node, true);
  EXPECT_EQ(transfer_events(), 1u);
  clock_->advance(150ms);
  transfer_publish(dev_->node, true);
  EXPECT_EQ(transfer_events(), 2u);
  // A full publication is never dropped.
  transfer_publish(dev_->node, false);
  EXPECT_EQ(transfer_events(), 3u);
}

TEST_F(TransferQueueTest, OutcomesLeaveACanceledItemCanceled) {
  TrItem t = out_item("canceled");
  // Each pass reports another outcome: already in the Cloud, success, then failure. The item keeps
  // its status, done, error and note, yet its ts still grows, and the one-second step is what
  // makes that growth visible.
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1s);
    const uint64_t before = item(*dev_, t.id).ts;
    if (i == 0) transfer_mark_in_cloud(dev_->node, t.id);
    if (i == 1) transfer_mark_error(dev_->node, t.id, true, "");
    if (i == 2) transfer_mark_error(dev_->node, t.id, false, "сбой");
    TrItem now = item(*dev_, t.id);
    EXPECT_EQ(now.status, "canceled");
    EXPECT_EQ(now.done, 0u);
    EXPECT_TRUE(now.error.empty());
    EXPECT_TRUE(now.note.empty());
    EXPECT_GT(now.ts, before);
  }
}

TEST_F(TransferQueueTest, OutcomesOfAnOpenItem) {
  TrItem a = out_item("sending");
  // The stored error is the given text followed by a fixed ending about trying again once there is
  // a connection.
  transfer_mark_error(dev_->node, a.id, false, "нет связи");
  EXPECT_EQ(item(*dev_, a.id).status, "error");
  EXPECT_EQ(item(*dev_, a.id).error, "нет связи — повторю, когда будет связь");
  // An item in "error" is still open: a later success moves it to "done", raises done to the full
  // size of 700 and clears the error text.
  transfer_mark_error(dev_->node, a.id, true, "");
  EXPECT_EQ(item(*dev_, a.id).status, "done");
  EXPECT_EQ(item(*dev_, a.id).done, 700u);
  EXPECT_TRUE(item(*dev_, a.id).error.empty());
  TrItem b = out_item("waiting");
  transfer_mark_in_cloud(dev_->node, b.id);
  EXPECT_EQ(item(*dev_, b.id).note, kAlreadyInCloud);
  EXPECT_EQ(item(*dev_, b.id).done, 700u);
  EXPECT_EQ(saved_items(*dev_), items(*dev_));
}

TEST_F(TransferQueueTest, CancelOfAnOutItemTakesItsCopyOutOfTheOutbox) {
  const fs::path outbox = dev_->data() / "cloud_outbox";
  fs::create_directories(outbox);
  testing::write_file(outbox / "q1.pdf", "abc");
  testing::write_file(outbox / "other.pdf", "abc");
  std::vector<std::string> forgotten;
  testing::CloudSideStandIn::Steps hooks;
  // Cancel must hand over just the names of the copies it drops. A true value for the last
  // argument would mean more than this one item was meant.
  hooks.outbox_forget = [&](LinkNode&, const std::vector<std::string>& names, bool all) {
    EXPECT_FALSE(all);
    forgotten = names;
  };
  cloud_side_->set(hooks);

  // The item and its outbox copy are tied by qname, not by name: "q1.pdf" goes although the item
  // is called "отчёт.pdf", and "other.pdf" shows that the rest of the folder is left alone.
  TrItem out = out_item("waiting", "q1.pdf");
  transfer_cancel_item(dev_->node, out);
  EXPECT_EQ(item(*dev_, out.id).status, "canceled");
  EXPECT_FALSE(fs::exists(outbox / "q1.pdf"));
  EXPECT_TRUE(fs::exists(outbox / "other.pdf"));
  EXPECT_EQ(forgotten, std::vector<std::string>{"q1.pdf"});
  EXPECT_EQ(journal_.count("Трансфер: «отчёт.pdf» отменён"), 1);

  forgotten.clear();
  // An incoming item has no copy in the outbox. The file "f" written there has the same name as
  // the item and must survive, so the item's name may not stand in for its empty qname.
  TrItem in = in_item("i1", "announced");
  testing::write_file(outbox / "f", "abc");
  transfer_cancel_item(dev_->node, in);
  EXPECT_EQ(item(*dev_, "i1").status, "canceled");
  EXPECT_TRUE(fs::exists(outbox / "f"));
  EXPECT_TRUE(forgotten.empty());
  EXPECT_EQ(journal_.count("Трансфер: «f» отменён"), 1);
  // A qname that is no plain name is never a path out of the folder.
  testing::write_file(dev_->data() / "keep.txt", "x");
  // Joined to the outbox folder, this qname would lead to data()/keep.txt, the file written just
  // above.
  TrItem odd = out_item("waiting", "../keep.txt");
  transfer_cancel_item(dev_->node, odd);
  EXPECT_TRUE(fs::exists(dev_->data() / "keep.txt"));
}

// The queue keeps the order of insertion while transfer_items shows it reversed: w, d, c, e is
// listed as e, c, d, w. Clearing removes "done" and "canceled"; "error" does not count as
// finished, so w and e stay, in their old order.
TEST_F(TransferQueueTest, ClearFinishedKeepsTheOthersInOrderAndListsNewestFirst) {
  TrItem w = out_item("waiting");
  TrItem d = out_item("done");
  TrItem c = out_item("canceled");
  TrItem e = out_item("error");
  Json ev = transfer_items(*dev_->node);
  ASSERT_EQ(ev["items"].size(), 4u);
  EXPECT_EQ(ev["items"][0]["id"], e.id);
  EXPECT_EQ(ev["items"][3]["id"], w.id);
  // The listed form of an item leaves out the internal qname and adds peer_name, which is empty
  // for an item without a peer.
  EXPECT_FALSE(ev["items"][0].contains("qname"));
  EXPECT_EQ(ev["items"][0]["peer_name"], "");
  transfer_clear_finished(dev_->node);
  std::vector<std::string> ids;
  for (const auto& t : items(*dev_)) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{w.id, e.id}));
  EXPECT_EQ(saved_items(*dev_), items(*dev_));
  (void)d;
  (void)c;
}

TEST_F(TransferQueueTest, QueriesOfTheOutboxWorker) {
  TrItem a = out_item("done", "q");
  TrItem b = out_item("error", "q");
  // Both items share the qname "q". The lookup passes over the finished one and returns the one in
  // "error".
  auto open = transfer_item_open(*dev_->node, "q");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->id, b.id);
  // Adding a device twice leaves one entry in have, and noting it as announced adds nothing to
  // that list.
  transfer_add_have(*dev_->node, b.id, "dev1");
  transfer_add_have(*dev_->node, b.id, "dev1");
  transfer_add_announced(*dev_->node, b.id, "dev1");
  EXPECT_EQ(item(*dev_, b.id).have, std::vector<std::string>{"dev1"});
  EXPECT_TRUE(transfer_item_has_name(*dev_->node, b.id, "dev1"));
  EXPECT_FALSE(transfer_item_has_name(*dev_->node, a.id, "dev1"));
  EXPECT_FALSE(transfer_is_canceled(*dev_->node, b.id));
  EXPECT_FALSE(transfer_set_waiting(*dev_->node, "nope"));
  EXPECT_TRUE(transfer_set_waiting(*dev_->node, b.id));
  EXPECT_TRUE(item(*dev_, b.id).error.empty());
}

// The notice waits until no file of the batch is outstanding: two done and one announced give
// nothing, three done give one line. Repeating the call must not journal the batch again.
TEST_F(TransferQueueTest, ReceivedBatchIsJournaledOnceWhenComplete) {
  in_item("1", "done");
  in_item("2", "done");
  in_item("3", "announced");
  transfer_note_received(dev_->node, "b");
  // The name is looked up, not spelled out, so the check holds for whatever name a device gets
  // that was never paired.
  const std::string name = device_name_of(*dev_->node, peer_);
  const std::string text = "Получено 3 новых файла с «" + name + "»";
  EXPECT_EQ(journal_.count(text), 0);
  ASSERT_TRUE(transfer_change(*dev_->node, "3", [](TrItem& t) { t.status = "done"; }));
  transfer_note_received(dev_->node, "b");
  EXPECT_EQ(journal_.count(text), 1);
  transfer_note_received(dev_->node, "b");
  EXPECT_EQ(journal_.count(text), 1);
  Json status = transfer_status(*dev_->node);
  EXPECT_EQ(status["received"]["count"], 3);
  EXPECT_EQ(status["received"]["from"], peer_);

  // Files that were all in the Cloud already are no news.
  in_item("4", "done", "b2", std::string(kAlreadyInCloud));
  transfer_note_received(dev_->node, "b2");
  int received = 0;
  // The prefix "Получен" also matches "Получено", so this counts received notices of any plural
  // form. The one found belongs to batch "b".
  for (const auto& e : journal_.items()) received += e["text"].get<std::string>().starts_with("Получен") ? 1 : 0;
  EXPECT_EQ(received, 1);
}

// The last digit picks the form unless the last two digits are 11 to 14: 21 takes the singular
// like 1, and 22 goes with 2, but 11, 12 and 111 take the form used for 5.
TEST(ReceivedFilesTextTest, PluralFollowsTheCount) {
  for (uint64_t n : {1, 21, 101}) EXPECT_EQ(received_files_text(n), fmt::format("Получен {} новый файл", n));
  for (uint64_t n : {2, 3, 4, 22, 104}) EXPECT_EQ(received_files_text(n), fmt::format("Получено {} новых файла", n));
  for (uint64_t n : {5, 11, 12, 14, 25, 111, 112}) {
    EXPECT_EQ(received_files_text(n), fmt::format("Получено {} новых файлов", n));
  }
}

}  // namespace
}  // namespace korvel
