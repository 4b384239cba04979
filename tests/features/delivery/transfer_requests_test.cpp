/*
 * Sends the announce, retry and cancel requests between two paired devices and checks the answers,
 * the queues on both sides and the journal. Most requests travel over the link through ask();
 * checks of a file push call transfer_accept_incoming directly with the sender's id. Who is asking
 * matters throughout: a retry concerns the asking device alone, and a cancel takes effect just for
 * a device that takes part in the transfer. The fixture replaces the queue worker with a counter,
 * so a test can see that it was started without any file being sent.
 */
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/own_request.h"
#include "features/delivery/delivery.h"
#include "tests/features/delivery/delivery_fixture.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A laptop and a desktop that know each other; requests go over "korvel/link/1".
class TransferRequestsTest : public testing::DeliveryHarness {
 protected:
  // Both devices must exist before they are paired, and they must be paired before any test sends
  // a request.
  void SetUp() override {
    DeliveryHarness::SetUp();
    laptop_ = &device("Ноутбук", cloud_side_options());
    desktop_ = &device("Компьютер");
    pair_in_memory(*laptop_, *desktop_, true);
    laptop_id_ = own_id(*laptop_->node);
    desktop_id_ = own_id(*desktop_->node);
    testing::CloudSideStandIn::Steps hooks;
    // The hook keeps its own share of the counter, so the count stays valid for as long as the
    // hook can be called.
    hooks.queue_worker = [runs = worker_runs_](Link) -> asio::awaitable<void> {
      ++*runs;
      co_return;
    };
    cloud_side_->set(hooks);
  }
  // Runs the request to its end before returning, so a test can read the answer and the changed
  // queue right away. A refusal comes back as the error of the Result.
  Result<Json> ask(testing::TestDevice& from, testing::TestDevice& to, Json request) {
    return drive(own_device_request_within(from.node, own_id(*to.node), std::move(request), kTransferRequestLimit));
  }
  static Json file(std::string id, std::string name, uint64_t size, std::string blake3) {
    return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"size", size}, {"blake3", std::move(blake3)}};
  }
  // A device's name depends on who looks at it. Journal lines written on the desktop use the name
  // the desktop has for the laptop, so expected texts must be built from that side.
  std::string name_of(testing::TestDevice& who, testing::TestDevice& seen_by) {
    return device_name_of(*seen_by.node, own_id(*who.node));
  }

  testing::TestDevice* laptop_ = nullptr;
  testing::TestDevice* desktop_ = nullptr;
  std::string laptop_id_, desktop_id_;
  std::shared_ptr<std::atomic<int>> worker_runs_ = std::make_shared<std::atomic<int>>(0);
  testing::JournalLog journal_;
};

TEST_F(TransferRequestsTest, AnnouncementRegistersFilesAndAnswersWhatIsHeld) {
  // The device kind is taken from the machine that runs the test. The expectations below are for a
  // stationary one, so elsewhere the test is skipped, not failed.
  if (!this_device_is_stationary(*desktop_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  const fs::path cloud = desktop_->node->cloud_dir;
  fs::create_directories(cloud);
  const std::string body = "содержимое второго файла";
  // The announced name is "b.txt", but the Cloud holds the content as "b (1).txt". The copy must
  // be found all the same, by its size and digest.
  testing::write_file(cloud / "b (1).txt", body);
  testing::write_file(cloud / "evil.txt", "x");
  const std::string digest = blake3_hex(body);
  // Seven entries go out and five are registered: the id of 65 characters and the numeric id are
  // left out. A digest that is one character short (i3) or contains a "G" (i5) does not bar an
  // entry; it just cannot match a held file.
  Json request{{"t", "xfer_announce"},
               {"batch", "B1"},
               {"files",
                {file("i1", "a.txt", 3, std::string(64, '0')), file("i2", "b.txt", body.size(), digest),
                 file("i3", "c.txt", 5, digest.substr(1)), file(std::string(65, 'x'), "d.txt", 1, digest),
                 Json{{"id", 7}}, file("i4", "../../evil.txt", 1, blake3_hex("x")),
                 file("i5", "zz.txt", body.size(), "G" + digest.substr(1))}}};
  auto answer = ask(*laptop_, *desktop_, request);
  ASSERT_OK(answer);
  // Braces around one string make a JSON array with one element here, not a string.
  EXPECT_EQ((*answer)["have"], (Json{"i2"}));
  EXPECT_EQ((*answer)["ok"], true);

  std::vector<TrItem> got = items(*desktop_);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].status, "announced");
  EXPECT_EQ(got[0].peer, laptop_id_);
  EXPECT_EQ(got[0].batch, "B1");
  EXPECT_EQ(got[1].status, "done");
  EXPECT_EQ(got[1].note, kAlreadyInCloud);
  EXPECT_EQ(got[1].done, body.size());
  // A name with folder parts is only ever a plain name inside the Cloud folder.
  EXPECT_EQ(got[3].name, ".._.._evil.txt");
  EXPECT_EQ(got[3].status, "announced");
  const std::string who = name_of(*laptop_, *desktop_);
  // Of the five registered files i2 is held already, which leaves four to be sent.
  EXPECT_EQ(journal_.count("Трансфер: «" + who + "» отправляет файлов: 4"), 1);
  EXPECT_EQ(journal_.count("Трансфер: у «" + who + "» уже в Облаке файлов: 1 — не передаются"), 1);
  EXPECT_EQ(saved_items(*desktop_), got);

  // Announcing the same files again adds nothing and answers the held list afresh.
  auto again = ask(*laptop_, *desktop_, request);
  ASSERT_OK(again);
  EXPECT_EQ((*again)["have"], (Json{"i2"}));
  EXPECT_EQ(items(*desktop_).size(), 5u);
  EXPECT_EQ(journal_.count("Трансфер: «" + who + "» отправляет файлов: 4"), 1);
  // The line about held files is journaled for each announcement, unlike the line about files
  // being sent, which did not come again for known ids.
  EXPECT_EQ(journal_.count("Трансфер: у «" + who + "» уже в Облаке файлов: 1 — не передаются"), 2);
}

// The duplicate check weighs every entry with a text id, a name that does not read as
// "file" and a size that does not read as 0, so a file the Cloud holds is not sent again;
// the queue takes only the entries whose id, name, size and digest all read.
TEST_F(TransferRequestsTest, DuplicateCheckReadsEntriesLenientlyAndTheQueueStrictly) {
  if (!this_device_is_stationary(*desktop_->node)) GTEST_SKIP() << "this machine counts as a laptop";
  const fs::path cloud = desktop_->node->cloud_dir;
  fs::create_directories(cloud);
  // The file is called "file" so that an entry without a readable name finds it: k1 is looked up
  // as "file" with 3 bytes and matches. The empty e.txt does the same for sizes: in k4 the size -1
  // reads as 0, which is the true size of that file.
  testing::write_file(cloud / "file", "abc");
  testing::write_file(cloud / "e.txt", "");
  const std::string abc = blake3_hex("abc");
  const std::string empty = blake3_hex("");
  struct Case {
    const char* what;
    Json entry;
    bool held;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"all four members", file("k0", "e.txt", 0, empty), true, true},
      {"no name", Json{{"id", "k1"}, {"size", 3}, {"blake3", abc}}, true, false},
      {"name of another type", Json{{"id", "k2"}, {"name", 5}, {"size", 3}, {"blake3", abc}}, true, false},
      {"size as text", Json{{"id", "k3"}, {"name", "e.txt"}, {"size", "0"}, {"blake3", empty}}, true, false},
      {"negative size", Json{{"id", "k4"}, {"name", "e.txt"}, {"size", -1}, {"blake3", empty}}, true, false},
      {"fractional size", Json{{"id", "k5"}, {"name", "e.txt"}, {"size", 0.5}, {"blake3", empty}}, true, false},
      {"no size", Json{{"id", "k6"}, {"name", "e.txt"}, {"blake3", empty}}, true, false},
      {"no digest", Json{{"id", "k7"}, {"name", "e.txt"}, {"size", 0}}, false, false},
      {"another file", file("k8", "f.txt", 4, abc), false, true},
  };
  Json files = Json::array();
  Json expected_have = Json::array();
  for (const Case& c : cases) {
    files.push_back(c.entry);
    // Held ids are expected in the order of the request, since JSON arrays compare by position.
    if (c.held) expected_have.push_back(c.entry["id"]);
  }
  auto answer = ask(*laptop_, *desktop_, Json{{"t", "xfer_announce"}, {"batch", "B1"}, {"files", files}});
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["have"], expected_have);
  for (const Case& c : cases) {
    auto queued = transfer_find(*desktop_->node, c.entry["id"].get<std::string>());
    ASSERT_EQ(queued.has_value(), c.queued) << c.what;
    if (queued) {
      // An entry that is both held and queued is finished from the start, so no transfer waits for
      // it.
      EXPECT_EQ(queued->status, c.held ? "done" : "announced") << c.what;
    }
  }
}

// The desktop asks for a file that the laptop had already announced to it and to one other device.
// The desktop alone is taken off the announced list, the error is cleared and the item returns to
// "waiting".
TEST_F(TransferRequestsTest, RetryFromTheReceiverSendsTheFileAgainToIt) {
  TrItem t = tr("out", "error");
  t.error = "сбой";
  t.announced = {desktop_id_, std::string(64, 'b')};
  t = put(*laptop_, t);
  auto answer = ask(*desktop_, *laptop_, {{"t", "xfer_retry"}, {"id", t.id}, {"batch", "B"}});
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  TrItem now = item(*laptop_, t.id);
  EXPECT_EQ(now.status, "waiting");
  EXPECT_TRUE(now.error.empty());
  EXPECT_EQ(now.announced, std::vector<std::string>{std::string(64, 'b')});
  // The worker starts apart from the answer, so its run is waited for and not read at once.
  EXPECT_TRUE(wait_for([&] { return *worker_runs_ == 1; }));
  EXPECT_EQ(saved_items(*laptop_), items(*laptop_));

  // A finished item is acknowledged and stays "done". A canceled or unknown one is refused, each
  // with its own text, so the asking side can tell the two apart.
  ASSERT_TRUE(transfer_change(*laptop_->node, t.id, [](TrItem& x) { x.status = "done"; }));
  EXPECT_EQ(*ask(*desktop_, *laptop_, {{"t", "xfer_retry"}, {"id", t.id}}), (Json{{"ok", true}}));
  EXPECT_EQ(item(*laptop_, t.id).status, "done");

  ASSERT_TRUE(transfer_change(*laptop_->node, t.id, [](TrItem& x) { x.status = "canceled"; }));
  auto canceled = ask(*desktop_, *laptop_, {{"t", "xfer_retry"}, {"id", t.id}});
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "передача отменена на отправителе");
  auto unknown = ask(*desktop_, *laptop_, {{"t", "xfer_retry"}, {"id", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "такого файла в очереди нет");
}

// An answer of ok does not prove that anything was canceled: a device outside the announced list
// and an unknown id both get it, and the queue stays as it was.
TEST_F(TransferRequestsTest, CancelCountsOnlyFromADeviceThatTakesPart) {
  TrItem out = tr("out", "sending");
  out.announced = {std::string(64, 'a'), std::string(64, 'b')};
  out = put(*laptop_, out);
  // The desktop is not in the list: the item stays as it was.
  EXPECT_EQ(*ask(*desktop_, *laptop_, {{"t", "xfer_cancel"}, {"id", out.id}}), (Json{{"ok", true}}));
  EXPECT_EQ(item(*laptop_, out.id).status, "sending");
  EXPECT_EQ(*ask(*desktop_, *laptop_, {{"t", "xfer_cancel"}, {"id", "unknown"}}), (Json{{"ok", true}}));

  // The sender cancels an announced file on the receiver.
  TrItem in;
  in.id = "in1";
  in.dir = "in";
  in.batch = "B";
  in.name = "пришло.txt";
  in.status = "announced";
  // For an incoming item the peer is what entitles a device to cancel it, so this must be the id
  // of the laptop that sends the request.
  in.peer = laptop_id_;
  put(*desktop_, in);
  EXPECT_EQ(*ask(*laptop_, *desktop_, {{"t", "xfer_cancel"}, {"id", "in1"}, {"batch", "B"}}), (Json{{"ok", true}}));
  EXPECT_EQ(item(*desktop_, "in1").status, "canceled");
  EXPECT_EQ(journal_.count("Трансфер: «пришло.txt» отменён"), 1);

  // A following push of that file with its batch is refused; one without a batch is not tracked.
  auto refused = transfer_accept_incoming(desktop_->node, laptop_id_, {{"id", "in1"}, {"batch", "B"}, {"name", "n"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTransferCanceled);
  EXPECT_OK(transfer_accept_incoming(desktop_->node, laptop_id_, {{"id", "in1"}, {"name", "n"}}));
}

TEST_F(TransferRequestsTest, PushOfAnUnannouncedFileRegistersIt) {
  // The file was never announced, so the push itself creates the item, with the slash in its name
  // replaced: "a/b.txt" becomes "a_b.txt".
  ASSERT_OK(transfer_accept_incoming(desktop_->node, laptop_id_,
                                    {{"t", "file"}, {"id", "p1"}, {"batch", "B"}, {"name", "a/b.txt"}, {"size", 12}}));
  TrItem t = item(*desktop_, "p1");
  EXPECT_EQ(t.status, "announced");
  EXPECT_EQ(t.name, "a_b.txt");
  EXPECT_EQ(t.size, 12u);
  EXPECT_EQ(t.peer, laptop_id_);
  EXPECT_EQ(journal_.count("Трансфер: «" + name_of(*laptop_, *desktop_) + "» отправляет файлов: 1"), 1);
  // Known now: accepted without a second registration.
  ASSERT_OK(transfer_accept_incoming(desktop_->node, laptop_id_, {{"id", "p1"}, {"batch", "B"}}));
  EXPECT_EQ(items(*desktop_).size(), 1u);
}

// An announcement lists each file in one form; an entry whose name or size does not read
// is kept with the name "file" and size 0, one without a readable id is left out.
TEST_F(TransferRequestsTest, AnnouncedFilesKeepTheirFormAndTheirBrokenMembersAtTheirDefaults) {
  TrItem t = tr("out", "waiting", "i1");
  t.name = "a.txt";
  t.size = 3;
  t.hash = std::string(64, 'a');
  // The exact text can be compared because this JSON type keeps object keys in alphabetical order.
  EXPECT_EQ(transfer_announce_request("B1", {t}).dump(),
            R"({"batch":"B1","files":[{"blake3":")" + t.hash + R"(","id":"i1","name":"a.txt","size":3}],)"
            R"("t":"xfer_announce"})");

  // The first three entries have a text id and are kept. The text "3", -1 and 1.5 are all no
  // readable size. The last three have no id, a null id, or are no object at all, and leave
  // nothing in the queue.
  const Json request{{"batch", "B2"},
                     {"files",
                      {Json{{"id", "j1"}, {"name", 5}, {"size", "3"}}, Json{{"id", "j2"}, {"name", "x.txt"}, {"size", -1}},
                       Json{{"id", "j3"}, {"name", "y.txt"}, {"size", 1.5}, {"blake3", 7}}, Json{{"name", "n"}},
                       Json{{"id", nullptr}}, 5}}};
  (void)transfer_check_have(desktop_->node, request, laptop_id_, {});
  std::vector<TrItem> got = items(*desktop_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "file");
  EXPECT_EQ(got[0].size, 0u);
  EXPECT_EQ(got[1].name, "x.txt");
  EXPECT_EQ(got[1].size, 0u);
  EXPECT_EQ(got[2].name, "y.txt");
  EXPECT_EQ(got[2].batch, "B2");

  // A push without a readable size registers its file all the same.
  ASSERT_OK(transfer_accept_incoming(desktop_->node, laptop_id_, {{"id", "p2"}, {"batch", "B"}, {"size", "12"}}));
  EXPECT_EQ(item(*desktop_, "p2").name, "file");
  EXPECT_EQ(item(*desktop_, "p2").size, 0u);
}

}  // namespace
}  // namespace korvel
