/*
 * Checks how the transfer queue becomes the text of transit.json and is read back, what loading
 * makes of damaged or interrupted data, and how saving behaves with many threads or a failing
 * write. The record tests call the writer, the reader and the repair step directly on values,
 * without files. The load tests put a transit.json in a temporary folder, then look at both the
 * loaded state and the files left there. The save tests use a whole test device and compare its
 * queue in memory with the saved one or with the events it sent.
 */
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/environment.h"
#include "features/delivery/delivery.h"
#include "features/delivery/delivery_internal.h"
#include "tests/features/delivery/delivery_fixture.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The fixed ts and the half-way done of 400 out of 1000 let a test see whether a step touched
// them, and make the written text predictable down to the last digit.
TrItem sample(std::string id, std::string dir, std::string status) {
  TrItem t;
  t.id = std::move(id);
  t.batch = "b1";
  t.dir = std::move(dir);
  t.name = "фото.jpg";
  t.size = 1000;
  t.done = 400;
  t.status = std::move(status);
  t.ts = 1'700'000'000'000;
  return t;
}

// Finds set-aside copies by their prefix, since the rest of the name varies. A directory listing
// has no fixed order, so callers require exactly one result before they use the first.
std::vector<fs::path> broken_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("transit.json.broken-")) out.push_back(e.path());
  }
  return out;
}

// Only the exact statuses "sending" and "receiving" count as moving. An "out" item returns to
// "waiting" and keeps its error; an item of any other direction becomes "error". Neither done nor
// ts may change, so the point reached before the interruption is not lost.
TEST(TransferRecordsTest, RepairSetsBackOnlyTransfersThatWereMoving) {
  struct Case {
    std::string dir, status, error;
    std::string want_status, want_error;
  };
  const std::string cut(kTransferInterrupted);
  // Status and direction are matched separately and by exact case. "Sending" is no moving status,
  // so that item passes untouched, while the direction "In" still leads to "error" but keeps its
  // own text "old".
  const Case cases[] = {
      {"out", "sending", "e", "waiting", "e"},
      {"in", "receiving", "", "error", cut},
      {"in", "sending", "old", "error", cut},
      // The waiting text only for "in" exactly.
      {"In", "receiving", "old", "error", "old"},
      {"", "sending", "", "error", ""},
      {"in", "Sending", "", "Sending", ""},
      {"out", "done", "", "done", ""},
      {"in", "announced", "", "announced", ""},
  };
  for (const Case& c : cases) {
    TrItem t = sample("1", c.dir, c.status);
    t.error = c.error;
    std::vector<TrItem> items{t};
    transfer_repair(items);
    EXPECT_EQ(items[0].status, c.want_status) << c.dir << " " << c.status;
    EXPECT_EQ(items[0].error, c.want_error) << c.dir << " " << c.status;
    EXPECT_EQ(items[0].done, 400u);
    EXPECT_EQ(items[0].ts, t.ts);
  }
}

// The keys qname, announced, hash, have and note are left out when empty, whereas peer and error
// are written even as empty strings.
TEST(TransferRecordsTest, WritesKeysInOrderAndOmitsOnlyEmptyOptionalOnes) {
  TrItem bare = sample("a", "out", "waiting");
  TrItem full = sample("b", "out", "done");
  full.qname = "q.jpg";
  full.announced = {"d1"};
  full.hash = std::string(64, 'f');
  full.have = {"d1"};
  full.note = std::string(kAlreadyInCloud);
  const std::string text = transfer_saved_text({bare, full}, {});
  // The text is compared up to the first "qname", which must be the one in the second item, right
  // after its ts. Had the bare item written an empty qname, the cut would come earlier and the
  // comparison would fail.
  EXPECT_EQ(text.substr(0, text.find("\"qname\"")),
            "{\n  \"items\": [\n    {\n      \"id\": \"a\",\n      \"batch\": \"b1\",\n      \"dir\": \"out\",\n"
            "      \"name\": \"фото.jpg\",\n      \"size\": 1000,\n      \"done\": 400,\n      \"status\": \"waiting\",\n"
            "      \"peer\": \"\",\n      \"error\": \"\",\n      \"ts\": 1700000000000\n    },\n    {\n"
            "      \"id\": \"b\",\n      \"batch\": \"b1\",\n      \"dir\": \"out\",\n      \"name\": \"фото.jpg\",\n"
            "      \"size\": 1000,\n      \"done\": 400,\n      \"status\": \"done\",\n      \"peer\": \"\",\n"
            "      \"error\": \"\",\n      \"ts\": 1700000000000,\n      ");
  EXPECT_NE(text.find("\"pending\": []"), std::string::npos);
  // Reading the text back gives equal items with none skipped, so an omitted key reads as empty.
  auto back = transfer_saved_visit_map(text);
  ASSERT_OK(back);
  EXPECT_EQ(back->items, (std::vector<TrItem>{bare, full}));
  EXPECT_EQ(back->skipped, 0u);
}

// A request is kept as arbitrary JSON. The null is the delicate case: it must return as a present
// value, because an entry without any "req" is skipped by the reader.
TEST(TransferRecordsTest, PendingRequestsOfAnyValueSurviveLoadAndSave) {
  const std::vector<Pending> pending = {
      {"p1", Json{{"t", "xfer_cancel"}, {"id", "x"}, {"batch", "b"}}}, {"p2", Json("текст")}, {"p3", Json(nullptr)}};
  auto back = transfer_saved_visit_map(transfer_saved_text({}, pending));
  ASSERT_OK(back);
  EXPECT_EQ(back->pending, pending);
}

TEST(TransferRecordsTest, ReadsDocumentsByTheRecordRules) {
  struct Case {
    // A view into docs, which is declared before the cases and outlives them.
    std::string_view text;
    size_t items, pending, skipped;
    bool ok = true;
  };
  // This record has no peer and no error and still reads. The next one lacks ts as well and is
  // skipped.
  const std::string good =
      R"({"id":"1","batch":"b","dir":"in","name":"n","size":1,"done":0,"status":"announced","ts":5})";
  const std::string no_ts = R"({"id":"2","batch":"b","dir":"in","name":"n","size":1,"done":0,"status":"announced"})";
  const std::string negative = R"({"id":"3","batch":"b","dir":"in","name":"n","size":-1,"done":0,"status":"x","ts":5})";
  const std::string fraction = R"({"id":"4","batch":"b","dir":"in","name":"n","size":1.5,"done":0,"status":"x","ts":5})";
  const std::string number_name = R"({"id":"5","batch":"b","dir":"in","name":7,"size":1,"done":0,"status":"x","ts":5})";
  const std::string bad_list = R"({"id":"6","batch":"b","dir":"out","name":"n","size":1,"done":0,"status":"x","ts":5,"have":[1]})";
  // A key that the reader does not know is passed over, and the record counts as good.
  const std::string unknown = R"({"id":"7","batch":"b","dir":"out","name":"n","size":1,"done":0,"status":"x","ts":5,"zzz":{}})";
  // The same records as arrays of their values in field order.
  const std::string good_array = R"(["1","b","in","n",1,0,"announced","p","",5])";
  // In an array a value is known by its position alone. This one stops after status, so ts is
  // never reached; the next carries a sixteenth value after note, one more than there are fields.
  // Both are skipped.
  const std::string short_array = R"(["2","b","in","n",1,0,"announced"])";
  const std::string long_array = R"(["3","b","in","n",1,0,"announced","p","",5,"q",[],"h",[],"note",0])";
  const std::string docs[] = {
      "{\"items\":[" + good + "]}",
      "{\"pending\":[{\"peer\":\"p\",\"req\":1}]}",
      "{\"items\":[" + good + "," + no_ts + "," + negative + "," + fraction + "," + number_name + "," + bad_list +
          "," + unknown + "],\"pending\":[{\"peer\":\"p\"},{\"req\":{}},{\"peer\":\"q\",\"req\":{}}]}",
      "{}",
      "[]",
      "{\"items\":{}}",
      "{\"items\":[]} trailing",
      "[[" + good_array + "," + short_array + "," + long_array + "," + good + R"(],[["p",1],["q"],{"peer":"r","req":2}]])",
      "[[" + good_array + "]]",
      "[[],[],[]]",
  };
  // A bad record adds to skipped, while a bad document fails as a whole. In docs[2] the good and
  // the unknown-key item are kept, five items and two pending entries are skipped, giving 2, 1, 7.
  // In docs[7] the short and long arrays and the pending ["q"] are skipped, giving 2, 2, 3. An
  // empty object or array is a valid empty state, but trailing text, "items" as an object or a
  // third top-level list is an error.
  const Case cases[] = {
      {docs[0], 1, 0, 0},
      {docs[1], 0, 1, 0},
      {docs[2], 2, 1, 7},
      {docs[3], 0, 0, 0},
      {docs[4], 0, 0, 0},
      {docs[5], 0, 0, 0, false},
      {docs[6], 0, 0, 0, false},
      {docs[7], 2, 2, 3},
      {docs[8], 1, 0, 0},
      {docs[9], 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    auto r = transfer_saved_visit_map(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->items.size(), c.items) << c.text;
    EXPECT_EQ(r->pending.size(), c.pending) << c.text;
    EXPECT_EQ(r->skipped, c.skipped) << c.text;
  }
}

TEST(TransferLoadTest, OneMalformedItemIsDroppedAndTheFileKeptAside) {
  testing::TempDir dir;
  // Item 2 has no ts and is the one dropped. Items 1 and 3 were moving, so loading also repairs
  // them: "sending" becomes "waiting", and "receiving" becomes "error" with its 4 bytes of
  // progress kept.
  const std::string text =
      R"({"items":[{"id":"1","batch":"b","dir":"out","name":"n","size":1,"done":0,"status":"sending","ts":5},)"
      R"({"id":"2","batch":"b","dir":"in","name":"n","size":1,"done":0,"status":"announced"},)"
      R"({"id":"3","batch":"b","dir":"in","name":"n","size":9,"done":4,"status":"receiving","ts":5}],)"
      R"("pending":[{"peer":"p","req":{"t":"xfer_cancel"}}]})";
  testing::write_file(dir.path() / "transit.json", text);
  testing::JournalLog journal;
  MemoryEnvironment env;
  auto load = delivery_state_load(dir.path(), env);
  ASSERT_EQ(load->items.size(), 2u);
  EXPECT_EQ(load->items[0].id, "1");
  EXPECT_EQ(load->items[0].status, "waiting");
  EXPECT_EQ(load->items[1].status, "error");
  EXPECT_EQ(load->items[1].error, kTransferInterrupted);
  EXPECT_EQ(load->items[1].done, 4u);
  EXPECT_EQ(load->pending.size(), 1u);
  // The file stays as it was, and a copy keeps the item that did not read.
  EXPECT_EQ(testing::read_file(dir.path() / "transit.json"), text);
  auto copies = broken_copies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), text);
}

TEST(TransferLoadTest, UnreadableFileIsMovedAsideBeforeAnythingSavesOverIt) {
  // The first text is cut off, the second is valid JSON of the wrong shape, and both are treated
  // alike. The file is moved, not copied, so transit.json is gone afterwards and its content lives
  // on in the copy.
  for (std::string_view text : {std::string_view("{\"items\":[1,2"), std::string_view("{\"items\":5}")}) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "transit.json", text);
    MemoryEnvironment env;
    auto load = delivery_state_load(dir.path(), env);
    EXPECT_TRUE(load->items.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "transit.json"));
    auto copies = broken_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(testing::read_file(copies[0]), text);
  }
  // With nothing to load the state is empty, and loading leaves no file behind, not even a
  // set-aside copy.
  testing::TempDir empty;
  MemoryEnvironment env;
  EXPECT_TRUE(delivery_state_load(empty.path(), env)->items.empty());
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

class TransferSaveTest : public testing::DeliveryHarness {};

// Every enqueue changes the queue and saves it, so saves from different threads overlap. If an
// older snapshot could be written after a newer one, the file would end up without the last items.
// The comparison covers order as well as content.
TEST_F(TransferSaveTest, ConcurrentSavesLeaveTheNewestQueueOnDisk) {
  auto& d = device("Ноутбук");
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. It gives
    // each thread its own range of names, q0 to q24 for the first and q175 to q199 for the last.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        transfer_enqueue_out(d.node, "q" + std::to_string(i * kEach + k), "f", 1, "b");
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(items(d).size(), size_t{kThreads * kEach});
  EXPECT_EQ(saved_items(d), items(d));
}

// A folder in the place of transit.json makes the save fail. The item must still be queued and
// published once, and the failure must not reach the listeners as an "error" event.
TEST_F(TransferSaveTest, FailedWriteLeavesTheQueueAndStillPublishes) {
  auto& d = device("Ноутбук");
  fs::create_directory(d.data() / "transit.json");  // nothing can be written there
  d.events->clear();
  transfer_enqueue_out(d.node, "q", "f", 1, "b");
  EXPECT_EQ(items(d).size(), 1u);
  EXPECT_EQ(d.events->of("xfer").size(), 1u);
  EXPECT_TRUE(d.events->of("error").empty());
}

}  // namespace
}  // namespace korvel
