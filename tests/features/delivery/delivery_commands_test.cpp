#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/link/connector.h"
#include "core/link/device_names.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/delivery/delivery.h"
#include "tests/features/delivery/delivery_fixture.h"
#include "tests/support/command_state.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TestDevice;

// The commands of the feature dispatched as the service does, against a started node on
// the harness runtime and its manual clock.
class DeliveryCommandsTest : public testing::DeliveryHarness {
 protected:
  // The harness part has to run first, since the device and the runtime used here come from it.
  // The hooks capture shared pointers and not the fixture, so a hook that runs late still has
  // valid targets.
  void SetUp() override {
    DeliveryHarness::SetUp();
    dev_ = &device("Ноутбук", cloud_side_options());
    testing::command_state_for(state_, *dev_, rt_->executor(), answers_);
    testing::CloudSideStandIn::Steps hooks;
    // The captured counter lives in the lambda object and not in the coroutine's frame, so the
    // stored hook must outlive a run it has started.
    hooks.queue_worker = [runs = worker_runs_](Link) -> asio::awaitable<void> {
      ++*runs;
      co_return;
    };
    // The names are read at call time, so a test can change the map between two commands.
    hooks.outbox_names = [names = outbox_names_](LinkNode&) { return *names; };
    // Each call as one line: "*" for all, else the names in order, joined by ",".
    hooks.outbox_forget = [forgets = forgets_](LinkNode&, const std::vector<std::string>& names, bool all) {
      // Sorting a copy makes the recorded line independent of the order in which the names arrive:
      // "c, a" and "a, c" both give "a,c".
      std::vector<std::string> sorted = names;
      std::sort(sorted.begin(), sorted.end());
      forgets->push_back(all ? "*" : fmt::format("{}", fmt::join(sorted, ",")));
    };
    cloud_side_->set(hooks);
    outbox_ = dev_->data() / "cloud_outbox";
    fs::create_directories(outbox_);
  }
  // The service state lets go of its link slot before the harness takes the devices down.
  void TearDown() override {
    state_.link_slot.reset();
    DeliveryHarness::TearDown();
  }
  // Returning from here does not mean the command has finished; the tests poll for what it does
  // later on the runtime.
  void run(const Json& command) { service_dispatch(state_, command.dump()); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : answers_->of("error")) out.push_back(e["text"]);
    return out;
  }
  // Reads the device's own event log, so a view sent to the asking window alone does not show up
  // here.
  std::vector<Json> progress() const { return dev_->events->of("tarni_transfer"); }
  // `announced` holds the ids of the devices that were told of the file, which are the ones a
  // cancel has to reach. The returned item carries the id used in later commands.
  TrItem out_item(std::string status, std::vector<std::string> announced = {}) {
    TrItem t = tr("out", std::move(status));
    t.announced = std::move(announced);
    return put(*dev_, t);
  }

  TestDevice* dev_ = nullptr;
  ServiceState state_;
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  // Atomic because the worker hook raises it on the runtime while the test polls it.
  std::shared_ptr<std::atomic<int>> worker_runs_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> forgets_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> outbox_names_ = std::make_shared<std::vector<std::string>>();
  fs::path outbox_;
  testing::JournalLog journal_;
};

TEST_F(DeliveryCommandsTest, BeforeTheLinkEveryRowAsksToTryAgainSoon) {
  // Emptying the slot makes the commands see no link although the node itself is running.
  state_.link_slot->set(nullptr);
  const std::string kShort = "связь ещё запускается";
  const std::string kLong = "связь ещё запускается — попробуйте через пару секунд";
  const std::pair<const char*, std::string> cases[] = {
      // The list rows of the transfer queue answer the short text.
      {"xfer_list", kShort},       {"xfer_clear", kShort},     {"xfer_retry", kShort},
      {"xfer_cancel", kShort},     {"transfer_state", kLong},  {"transfer_pause", kLong},
      {"transfer_cancel", kLong},
  };
  for (const auto& [type, text] : cases) {
    // Cleared for each row, so the comparison also proves that a command gives exactly one error.
    answers_->clear();
    run({{"type", type}, {"id", "x"}});
    EXPECT_EQ(errors(), std::vector<std::string>{text}) << type;
  }
  // The refused pause must not have reached the node behind the empty slot.
  EXPECT_FALSE(transfer_is_paused(*dev_->node));
}

TEST_F(DeliveryCommandsTest, PauseJournalsOnlyChangesAndResumeRunsTheWorker) {
  run({{"type", "transfer_pause"}, {"on", true}});
  run({{"type", "transfer_pause"}, {"on", true}});
  EXPECT_EQ(journal_.count("Передача в Облако на паузе"), 1);
  // The repeated pause adds no journal entry but still sends the state, hence two events for two
  // commands.
  ASSERT_EQ(progress().size(), 2u);
  for (const auto& e : progress()) {
    EXPECT_EQ(e["paused"], true);
    EXPECT_EQ(e["active"], false);
  }
  run({{"type", "transfer_pause"}, {"on", false}});
  EXPECT_EQ(journal_.count("Передача в Облако продолжена"), 1);
  // The worker is started on the runtime, so its run may be counted after the command returns.
  EXPECT_TRUE(wait_for([&] { return *worker_runs_ == 1; }));
  // A resume without a pause still runs the worker, without a journal entry.
  run({{"type", "transfer_pause"}, {"on", false}});
  EXPECT_TRUE(wait_for([&] { return *worker_runs_ == 2; }));
  EXPECT_EQ(journal_.count("Передача в Облако продолжена"), 1);
  // Without "on" the row pauses.
  run({{"type", "transfer_pause"}});
  EXPECT_TRUE(transfer_is_paused(*dev_->node));
}

// The window that asks always gets the view: on an idle device that has sent none yet the
// answer is the idle view for that window alone, and the emission record stays untouched.
TEST_F(DeliveryCommandsTest, TheStateIsAnsweredAlsoOnAnIdleDevice) {
  const Json none{{"files", 0}, {"done", 0}, {"total", 0}};
  run({{"type", "transfer_state"}});
  ASSERT_EQ(answers_->of("tarni_transfer").size(), 1u);
  EXPECT_EQ(answers_->of("tarni_transfer")[0],
            (Json{{"type", "tarni_transfer"}, {"active", false}, {"paused", false}, {"up", none}, {"down", none}}));
  // The reply went to the asking window alone; nothing was broadcast.
  EXPECT_TRUE(progress().empty());

  // Once something was sent, the ask is the ordinary forced call for every window.
  testing::write_file(outbox_ / "a.jpg", "12345");
  // The file was put straight into the folder, so the count of one upload comes from looking at
  // the outbox and not from an earlier event.
  run({{"type", "transfer_state"}});
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0]["up"]["files"], 1);
  fs::remove(outbox_ / "a.jpg");
  answers_->clear();
  run({{"type", "transfer_state"}});
  // The device is idle again, but an earlier view has gone out, so this one is broadcast too: two
  // events in all and no private reply.
  EXPECT_EQ(progress().size(), 2u);
  EXPECT_EQ(progress()[1]["up"], none);
  EXPECT_TRUE(answers_->of("tarni_transfer").empty());
}

TEST_F(DeliveryCommandsTest, CancelAllEmptiesTheOutboxButNotHiddenOrPartFiles) {
  // The first three are ordinary outbox files; the last two must survive the cancel.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.part", ".hidden"}) testing::write_file(outbox_ / name, "12345");
  // The map also holds the entry of a file already gone.
  *outbox_names_ = {"c.jpg", "gone.jpg", "a.jpg", "b.jpg"};
  TrItem t = out_item("waiting");
  run({{"type", "transfer_pause"}, {"on", true}});
  // Taken before the cancel, so that the check below can show that work begun under the old
  // generation is told to halt.
  const uint64_t before = transfer_generation(*dev_->node);
  run({{"type", "transfer_cancel"}});
  // Cancelling everything also lifts the pause, so later files are not held back by it.
  EXPECT_FALSE(transfer_is_paused(*dev_->node));
  EXPECT_TRUE(transfer_halted(*dev_->node, before));
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) EXPECT_FALSE(fs::exists(outbox_ / name)) << name;
  EXPECT_TRUE(fs::exists(outbox_ / "d.part"));
  EXPECT_TRUE(fs::exists(outbox_ / ".hidden"));
  // Every entry the map held when the cancel began.
  EXPECT_EQ(*forgets_, std::vector<std::string>{"a.jpg,b.jpg,c.jpg,gone.jpg"});
  // The journal counts the three files deleted, not the four names taken out of the map.
  Json entry = journal_.find("Отправка в Облако отменена: файлов — 3");
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["detail"], "из уведомления");
  EXPECT_EQ(progress().back()["up"], (Json{{"files", 0}, {"done", 0}, {"total", 0}}));
  EXPECT_EQ(item(*dev_, t.id).status, "waiting");  // the queue is not touched

  // An empty folder still empties the map.
  const size_t events = progress().size();
  *outbox_names_ = {"gone.jpg"};
  run({{"type", "transfer_cancel"}});
  EXPECT_EQ(forgets_->size(), 2u);
  EXPECT_EQ(forgets_->back(), "gone.jpg");
  // With no file deleted there is no journal entry, yet the view is still sent once, as the next
  // check shows.
  EXPECT_EQ(journal_.count("Отправка в Облако отменена: файлов — 0"), 0);
  EXPECT_EQ(progress().size(), events + 1);
}

TEST_F(DeliveryCommandsTest, ListAndClear) {
  TrItem a = out_item("done");
  TrItem b = out_item("waiting");
  answers_->clear();
  run({{"type", "xfer_list"}});
  auto lists = answers_->of("xfer");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["items"].size(), 2u);
  run({{"type", "xfer_clear"}});
  // Clearing drops the finished item and keeps the one that still waits to be sent.
  ASSERT_EQ(items(*dev_).size(), 1u);
  EXPECT_EQ(items(*dev_)[0].id, b.id);
  (void)a;
}

TEST_F(DeliveryCommandsTest, RetryOfAnOutItemQueuesItAgain) {
  TrItem t = out_item("error");
  // Events from creating the item are dropped, so the "xfer" event found below belongs to the
  // retry.
  dev_->events->clear();
  run({{"type", "xfer_retry"}, {"id", t.id}});
  EXPECT_TRUE(wait_for([&] { return *worker_runs_ == 1; }));
  EXPECT_EQ(item(*dev_, t.id).status, "waiting");
  // The saved queue must match the one in memory, or a restart would bring the error back.
  EXPECT_EQ(saved_items(*dev_), items(*dev_));
  EXPECT_FALSE(dev_->events->of("xfer").empty());
  EXPECT_TRUE(errors().empty());
}

// A retry tells a canceled item from a finished one, while a cancel gives both the same answer. An
// unknown id is refused by either command with one text.
TEST_F(DeliveryCommandsTest, RefusalsEndWithOneErrorAndChangeNothing) {
  TrItem canceled = out_item("canceled");
  TrItem done = out_item("done");
  struct Case {
    std::string type, id, want;
  };
  const Case cases[] = {
      {"xfer_retry", canceled.id, "файл убран из очереди — отправьте его заново"},
      {"xfer_retry", done.id, "файл уже в Облаке"},
      {"xfer_retry", "nope", "передачи уже нет"},
      {"xfer_cancel", "nope", "передачи уже нет"},
      {"xfer_cancel", done.id, "передача уже завершена"},
      {"xfer_cancel", canceled.id, "передача уже завершена"},
  };
  for (const Case& c : cases) {
    answers_->clear();
    run({{"type", c.type}, {"id", c.id}});
    // The refusal may arrive after the dispatch has returned, so it is waited for before the texts
    // are compared.
    ASSERT_TRUE(wait_for([&] { return !errors().empty(); })) << c.type << " " << c.id;
    EXPECT_EQ(errors(), std::vector<std::string>{c.want}) << c.type << " " << c.id;
  }
  EXPECT_EQ(item(*dev_, canceled.id).status, "canceled");
  EXPECT_EQ(item(*dev_, done.id).status, "done");
  // No refused retry may start the worker, which the earlier checks of the item states would not
  // reveal.
  EXPECT_EQ(*worker_runs_, 0);
}

// Two real nodes: requests to a device that is down wait in the pending list until it is
// back, and a retry of an incoming file wakes its sender.
class DeliveryPeersTest : public DeliveryCommandsTest {
 protected:
  // The device of the base fixture is paired with both others, which are not paired with one
  // another here. Their ids are kept because the tests need them after a node has been stopped.
  void SetUp() override {
    DeliveryCommandsTest::SetUp();
    desk_ = &device("Компьютер");
    nas_ = &device("Хранилище");
    pair_in_memory(*dev_, *desk_, true);
    pair_in_memory(*dev_, *nas_, true);
    desk_id_ = own_id(*desk_->node);
    nas_id_ = own_id(*nas_->node);
  }
  TestDevice* desk_ = nullptr;
  TestDevice* nas_ = nullptr;
  std::string desk_id_, nas_id_;
};

TEST_F(DeliveryPeersTest, CancelReachesADeviceThatWasDownOnceItIsBack) {
  TrItem t = out_item("sending", {desk_id_, nas_id_});
  // Both receivers get the file under the sender's id, which is how the cancel finds it there. The
  // list of told devices is cleared because it belongs to the sending side.
  for (TestDevice* d : {desk_, nas_}) {
    TrItem in = t;
    in.dir = "in";
    in.status = "announced";
    in.peer = own_id(*dev_->node);
    in.announced.clear();
    put(*d, in);
  }
  stop(*nas_);
  run({{"type", "xfer_cancel"}, {"id", t.id}});
  EXPECT_TRUE(wait_for([&] { return item(*dev_, t.id).status == "canceled"; }));
  EXPECT_TRUE(wait_for([&] { return item(*desk_, t.id).status == "canceled"; }));
  // Just the stopped device is left waiting; the reachable one took the cancel directly and needs
  // no entry.
  const std::vector<Pending> want{{nas_id_, Json{{"t", "xfer_cancel"}, {"batch", "B"}, {"id", t.id}}}};
  ASSERT_TRUE(wait_for([&] { return transfer_pending(*dev_->node) == want; }));
  // The pending list must reach the disk as well, so that the cancel is not lost if this node
  // restarts first.
  EXPECT_TRUE(wait_for([&] { return saved_pending(*dev_) == want; }));
  EXPECT_TRUE(errors().empty());

  start(*nas_);
  {
    // The peers known from before the stop are dropped under their lock and paired again, so the
    // request goes to the restarted node and not through an old entry.
    std::lock_guard lock(dev_->node->peers_mu);
    dev_->node->peers.clear();
  }
  pair_in_memory(*dev_, *desk_, true);
  pair_in_memory(*dev_, *nas_, true);
  // Runs the resumed work to its end, so the checks after it need no waiting.
  drive(resume_pending_work(dev_->node, nas_id_));
  EXPECT_EQ(item(*nas_, t.id).status, "canceled");
  EXPECT_TRUE(transfer_pending(*dev_->node).empty());
  EXPECT_TRUE(saved_pending(*dev_).empty());
}

// Two devices are paired, but none was told of this file, so nothing is queued for them.
TEST_F(DeliveryPeersTest, CancelOfANeverAnnouncedFileTellsNobody) {
  TrItem t = out_item("waiting");
  run({{"type", "xfer_cancel"}, {"id", t.id}});
  EXPECT_TRUE(wait_for([&] { return item(*dev_, t.id).status == "canceled"; }));
  EXPECT_TRUE(transfer_pending(*dev_->node).empty());
}

TEST_F(DeliveryPeersTest, RetryOfAnIncomingFileWakesASenderThatIsDown) {
  TrItem in = tr("in", "error", "in1", nas_id_);
  in.error = "сбой";
  put(*dev_, in);
  stop(*nas_);
  run({{"type", "xfer_retry"}, {"id", "in1"}});
  // The retry clears the error and returns the item to "announced" before the sender has been
  // reached.
  EXPECT_TRUE(wait_still([&] { return item(*dev_, "in1").status == "announced"; }));
  EXPECT_TRUE(item(*dev_, "in1").error.empty());
  const std::string toast =
      "«" + device_name_of(*dev_->node, nas_id_) + "» не на связи — разбудил, файл придёт, когда оно появится";
  // The toast goes to the device's event log, and its name for the sender is looked up the same
  // way as in the expected text.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& e : dev_->events->of("toast")) {
      if (e["text"] == toast) return true;
    }
    return false;
  }));
  EXPECT_TRUE(errors().empty());
  // Checked again after the toast: failing to reach the sender must not put the item back into the
  // error state.
  EXPECT_EQ(item(*dev_, "in1").status, "announced");
}

// The sender is up, so the retry changes the sender's own item from "error" to "waiting". The two
// items are linked by their shared id, and no toast about waking is shown.
TEST_F(DeliveryPeersTest, RetryOfAnIncomingFileAsksItsSender) {
  TrItem out = put(*desk_, tr("out", "error"));
  TrItem in = out;
  in.dir = "in";
  in.peer = desk_id_;
  put(*dev_, in);
  run({{"type", "xfer_retry"}, {"id", out.id}});
  EXPECT_TRUE(wait_for([&] { return item(*desk_, out.id).status == "waiting"; }));
  EXPECT_TRUE(dev_->events->of("toast").empty());
}

}  // namespace
}  // namespace korvel
