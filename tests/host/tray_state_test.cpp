#include "host/tray_state.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;

constexpr uint64_t kStartMs = 1'704'067'200'000;  // ManualClock's default start

class TrayStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_tray_state_reset();
    clock_ = std::make_shared<ManualClock>();
    set_default_clock(clock_);
  }
  void TearDown() override {
    set_default_clock(nullptr);
    test_tray_state_reset();
  }
  std::string file() { return testing::read_file(dir_ / "link_tray.json"); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(TrayStateTest, FirstWriteHasZeroCountersInSortedOrder) {
  tray_state_write(dir_.path());
  EXPECT_EQ(file(), R"({"hide":0,"open":{"at":0,"key":"","n":0},"quit":0,"show":0,"ts":1704067200000})");
}

TEST_F(TrayStateTest, RequestsCountAndLatestOpenWins) {
  tray_request_show(dir_.path());
  EXPECT_EQ(tray_state_parse(file())->show, 1u);  // a reader polling in between sees 1
  tray_request_show(dir_.path());
  tray_request_hide(dir_.path());
  tray_request_quit(dir_.path());
  tray_request_open(dir_.path(), "updates");
  clock_->advance(std::chrono::milliseconds(1500));
  tray_request_open(dir_.path(), "communicator");
  clock_->advance(std::chrono::milliseconds(10));
  tray_state_write(dir_.path());
  EXPECT_EQ(file(),
            R"({"hide":1,"open":{"at":1704067201500,"key":"communicator","n":2},"quit":1,"show":2,"ts":1704067201510})");
}

TEST_F(TrayStateTest, CountersContinueFromThePreviousRunsFile) {
  testing::write_file(dir_ / "link_tray.json",
                      R"({"hide":4,"open":{"at":77,"key":"gateways","n":3},"quit":2,"show":9,"ts":5})");
  tray_request_show(dir_.path());
  EXPECT_EQ(tray_requests(),
            (TrayRequests{.show = 10, .hide = 4, .quit = 2, .open_n = 3, .open_key = "gateways", .open_at = 77}));
  // Read once per process: a file changed by someone else later is not taken over again.
  testing::write_file(dir_ / "link_tray.json",
                      R"({"hide":0,"open":{"at":0,"key":"","n":0},"quit":0,"show":100,"ts":5})");
  tray_request_show(dir_.path());
  EXPECT_EQ(tray_requests().show, 11u);
}

TEST_F(TrayStateTest, RemovedFileStillContinuesItsCounters) {
  testing::write_file(dir_ / "link_tray.json",
                      R"({"hide":0,"open":{"at":0,"key":"","n":0},"quit":0,"show":3,"ts":5})");
  tray_state_remove(dir_.path());  // stealth on at start: the file goes, the counters stay
  EXPECT_FALSE(std::filesystem::exists(dir_ / "link_tray.json"));
  tray_request_show(dir_.path());
  EXPECT_EQ(tray_requests().show, 4u);
}

TEST_F(TrayStateTest, UnreadableFileStartsAtZeroAndIsReplaced) {
  testing::write_file(dir_ / "link_tray.json", "{\"show\":");
  tray_request_hide(dir_.path());
  EXPECT_EQ(tray_requests(), (TrayRequests{.hide = 1}));
  EXPECT_EQ(tray_state_parse(file())->hide, 1u);
  // The unreadable file is kept aside, not destroyed by the write.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("link_tray.json.broken-", 0) == 0) {
      ++aside;
      EXPECT_EQ(testing::read_file(e.path()), "{\"show\":");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(TrayStateTest, RemoveIgnoresMissingFile) {
  tray_state_remove(dir_.path());
  tray_state_write(dir_.path());
  tray_state_remove(dir_.path());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "link_tray.json"));
  tray_state_remove(dir_.path() / "no-such-folder");
}

TEST_F(TrayStateTest, WriteIntoMissingFolderIsIgnored) {
  tray_request_show(dir_.path() / "gone");
  EXPECT_EQ(tray_requests().show, 1u);
  tray_state_write(dir_.path());
  EXPECT_EQ(tray_state_parse(file())->show, 1u);
}

TEST_F(TrayStateTest, RegisteredDirectoryIsTheFirstOne) {
  tray_request_quit_registered();  // none registered: nothing is written anywhere
  EXPECT_FALSE(std::filesystem::exists(dir_ / "link_tray.json"));
  TempDir other;
  tray_register_dir(dir_.path());
  tray_register_dir(other.path());
  EXPECT_EQ(tray_registered_dir(), dir_.path());
  tray_request_quit_registered();
  EXPECT_EQ(tray_state_parse(file())->quit, 1u);
  EXPECT_FALSE(std::filesystem::exists(other / "link_tray.json"));
}

TEST_F(TrayStateTest, BadgesAreReplacedWhole) {
  EXPECT_EQ(tray_badges(), BadgeSummary{});
  tray_set_badges(3, 1, "1.1.0");
  EXPECT_EQ(tray_badges(), (BadgeSummary{3, 1, "1.1.0"}));
  tray_set_badges(0, 2, "");
  EXPECT_EQ(tray_badges(), (BadgeSummary{0, 2, ""}));
}

TEST(TrayStateParse, RefusesAnythingButTheFileForm) {
  struct Case {
    const char* text;
    bool ok;
  };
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
