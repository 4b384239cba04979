/*
 * Checks the tray's request record: how requests are counted, written to link_tray.json in the
 * record's folder and taken up again by a later record. A fixture gives most tests a temporary
 * folder, a record over it and a manual clock, so that whole file texts can be compared, times
 * included. The tests call the record, then look at its counters in memory, at the file, or at
 * both. The last test feeds texts straight to the parser of the file form.
 */
#include "host/tray_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "core/diag.h"
#include "core/link/state_writer.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;

constexpr uint64_t kStartMs = 1'704'067'200'000;  // ManualClock's default start

// GoogleTest builds the members before SetUp, so tray_ exists before the manual clock is in place;
// the exact times expected below hold because the record reads the clock when it is called. dir_
// must stay declared above tray_, whose initializer uses its path.
class TrayStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    set_default_clock(clock_);
  }
  void TearDown() override { set_default_clock(nullptr); }
  std::string file() { return testing::read_file(dir_ / "link_tray.json"); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  TrayRecord tray_{dir_.path()};
};

TEST_F(TrayStateTest, FirstWriteHasZeroCountersInSortedOrder) {
  tray_.write();
  EXPECT_EQ(file(), R"({"hide":0,"open":{"at":0,"key":"","n":0},"quit":0,"show":0,"ts":1704067200000})");
}

// The second open replaces the key and the time of the first, while n counts both. With the clock
// starting at 1704067200000 it is stamped 1500 ms later, 1704067201500, and the write 10 ms after
// that gives ts 1704067201510.
TEST_F(TrayStateTest, RequestsCountAndLatestOpenWins) {
  tray_.request_show();
  EXPECT_EQ(tray_state_parse(file())->show, 1u);  // a reader polling in between sees 1
  tray_.request_show();
  tray_.request_hide();
  tray_.request_quit();
  tray_.request_open("updates");
  clock_->advance(std::chrono::milliseconds(1500));
  tray_.request_open("communicator");
  clock_->advance(std::chrono::milliseconds(10));
  tray_.write();
  EXPECT_EQ(file(),
            R"({"hide":1,"open":{"at":1704067201500,"key":"communicator","n":2},"quit":1,"show":2,"ts":1704067201510})");
}

// The file is put there after tray_ was built, so the record has to read it on first use and not
// in its constructor. Show goes from 9 to 10; after the file is swapped for one with 100 it goes
// to 11, not 101.
TEST_F(TrayStateTest, CountersContinueFromThePreviousRunsFile) {
  testing::write_file(dir_ / "link_tray.json",
                      R"({"hide":4,"open":{"at":77,"key":"gateways","n":3},"quit":2,"show":9,"ts":5})");
  tray_.request_show();
  EXPECT_EQ(tray_.requests(),
            (TrayRequests{.show = 10, .hide = 4, .quit = 2, .open_n = 3, .open_key = "gateways", .open_at = 77}));
  // Read once per process: a file changed by someone else later is not taken over again.
  testing::write_file(dir_ / "link_tray.json",
                      R"({"hide":0,"open":{"at":0,"key":"","n":0},"quit":0,"show":100,"ts":5})");
  tray_.request_show();
  EXPECT_EQ(tray_.requests().show, 11u);
}

TEST_F(TrayStateTest, RemovedFileStillContinuesItsCounters) {
  testing::write_file(dir_ / "link_tray.json",
                      R"({"hide":0,"open":{"at":0,"key":"","n":0},"quit":0,"show":3,"ts":5})");
  // The record has not read the file yet, so remove() must take over its counters before deleting
  // it: show 3 then becomes 4.
  tray_.remove();  // stealth on at start: the file goes, the counters stay
  EXPECT_FALSE(std::filesystem::exists(dir_ / "link_tray.json"));
  tray_.request_show();
  EXPECT_EQ(tray_.requests().show, 4u);
}

TEST_F(TrayStateTest, UnreadableFileStartsAtZeroAndIsReplaced) {
  testing::write_file(dir_ / "link_tray.json", "{\"show\":");
  tray_.request_hide();
  EXPECT_EQ(tray_.requests(), (TrayRequests{.hide = 1}));
  EXPECT_EQ(tray_state_parse(file())->hide, 1u);
  // The unreadable file is kept aside, not destroyed by the write.
  int aside = 0;
  // The ending of the set-aside name is left open, so the folder is searched by prefix; exactly
  // one such file must be there, with the old bytes.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("link_tray.json.broken-", 0) == 0) {
      ++aside;
      EXPECT_EQ(testing::read_file(e.path()), "{\"show\":");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(TrayStateTest, RemoveIgnoresMissingFile) {
  tray_.remove();
  tray_.write();
  tray_.remove();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "link_tray.json"));
  TrayRecord(dir_.path() / "no-such-folder").remove();
}

// The request still counts in memory, and the missing folder is not created for it.
TEST_F(TrayStateTest, WriteIntoMissingFolderIsIgnored) {
  TrayRecord gone(dir_.path() / "gone");
  gone.request_show();
  EXPECT_EQ(gone.requests().show, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
}

// A write the disk refuses is a diagnostic line and leaves the file as it was; the next
// write carries every request made meanwhile.
TEST_F(TrayStateTest, ARefusedWriteIsLoggedAndTheNextCarriesTheRequests) {
  tray_.request_show();
  const std::string before = file();
  // Refuses writes of this one file. The hide request below then counts in memory but does not
  // reach the disk, and the empty function set after it lifts the refusal.
  test_state_file_fault([](const std::filesystem::path& p) { return p.filename() == "link_tray.json"; });
  diag_clear();
  tray_.request_hide();
  test_state_file_fault({});
  EXPECT_EQ(file(), before);
  const auto lines = diag_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("трей: link_tray.json не записан") != std::string::npos;
  }));
  tray_.request_show();
  const auto after = tray_state_parse(file());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->show, 2u);
  EXPECT_EQ(after->hide, 1u);
}

// Each record is its own: two trays of two directories share no counters, and a new
// record continues from the file as a new process would.
TEST_F(TrayStateTest, RecordsAreSeparateAndANewOneContinuesFromTheFile) {
  TempDir other;
  TrayRecord second(other.path());
  tray_.request_quit();
  tray_.request_quit();
  second.request_show();
  second.set_badges(1, 0, "");
  EXPECT_EQ(tray_.requests(), (TrayRequests{.quit = 2}));
  EXPECT_EQ(second.requests(), (TrayRequests{.show = 1}));
  EXPECT_EQ(tray_.badges(), BadgeSummary{});
  EXPECT_EQ(tray_state_parse(testing::read_file(other / "link_tray.json"))->quit, 0u);

  // Opened over tray_'s folder after its two quits were written, so its first quit is the third.
  TrayRecord again(dir_.path());
  again.request_quit();
  EXPECT_EQ(again.requests().quit, 3u);
}

TEST_F(TrayStateTest, BadgesAreReplacedWhole) {
  EXPECT_EQ(tray_.badges(), BadgeSummary{});
  tray_.set_badges(3, 1, "1.1.0");
  EXPECT_EQ(tray_.badges(), (BadgeSummary{3, 1, "1.1.0"}));
  tray_.set_badges(0, 2, "");
  EXPECT_EQ(tray_.badges(), (BadgeSummary{0, 2, ""}));
}

TEST(TrayStateParse, RefusesAnythingButTheFileForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refused objects each differ from an accepted form in one point: n left out, a fraction, a
  // negative number, a number as the key, hide given twice, text after the end.
  const Case cases[] = {
      {R"({"hide":1,"open":{"at":2,"key":"k","n":3},"quit":4,"show":5,"ts":6})", true},
      {R"({"hide":1,"open":{"at":2,"key":"k","n":3},"quit":4,"show":5})", true},  // ts is not needed
      {R"({"hide":1,"open":{"at":2,"key":"k"},"quit":4,"show":5,"ts":6})", false},
      {R"({"hide":1.0,"open":{"at":2,"key":"k","n":3},"quit":4,"show":5,"ts":6})", false},
      {R"({"hide":-1,"open":{"at":2,"key":"k","n":3},"quit":4,"show":5,"ts":6})", false},
      {R"({"hide":1,"open":{"at":2,"key":7,"n":3},"quit":4,"show":5,"ts":6})", false},
      {R"({"hide":1,"hide":2,"open":{"at":2,"key":"k","n":3},"quit":4,"show":5})", false},
      {R"({"hide":1,"open":{"at":2,"key":"k","n":3},"quit":4,"show":5} x)", false},
      {R"([1,2])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_state_parse(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace korvel
