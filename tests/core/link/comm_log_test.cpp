// The communication log: line format, escaping, the echo rule, rotation and the two
// naming helpers of the delivery lines.
#include "core/link/comm_log.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TestDevice;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a std::string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Calls tzset after either branch, since changing the variable alone need not update the zone
  // the C library has already loaded. TZ belongs to the whole process, so without this a later
  // test would inherit the zone.
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is a different state from TZ set to an empty string.
  std::optional<std::string> old_;
};

class CommLogTest : public testing::LinkHarness {
 protected:
  // The environment goes into the options before the node starts, so that what the node echoes
  // ends up in env_, where comm_echoes looks for it.
  void SetUp() override {
    LinkHarness::SetUp();
    LinkStartOptions o = TestDevice::loopback_options();
    o.env = env_;
    start(dev_, o);
  }
  LinkNode& node() { return *dev_.node; }
  std::filesystem::path file(std::string_view name) { return node().data_dir / name; }
  // Picks out the "comm: " lines in the order they were logged and keeps the prefix, so
  // expectations must spell it out.
  std::vector<std::string> comm_echoes() {
    std::vector<std::string> out;
    for (const std::string& l : env_->log_lines()) {
      if (l.starts_with("comm: ")) out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<MemoryEnvironment> env_ = std::make_shared<MemoryEnvironment>();
  TestDevice dev_;
};

// POSIX TZ offsets have the opposite sign to the usual notation: "XYZ-3" lies three hours east of
// UTC, so 06:07 becomes 09:07, while "XYZ+7" lies seven hours west and gives 23:07 on the day
// before, 04.03.
TEST(CommLogStamp, LocalTimeWithMillisecondsAndNoYear) {
  struct Case {
    const char* tz;
    // The last three digits are the milliseconds and keep their leading zero: 1709618822041 ends
    // in .041. They must be cut, not rounded, or 1704067199999 would slip from 31.12 into 01.01.
    int64_t unix_ms;
    const char* want;
  } cases[] = {
      // 2024-03-05 06:07:02.041 UTC.
      {"UTC0", 1709618822041, "05.03 06:07:02.041"},
      {"XYZ-3", 1709618822041, "05.03 09:07:02.041"},
      {"XYZ+7", 1709618822041, "04.03 23:07:02.041"},
      // A whole second and the last millisecond of a year.
      {"UTC0", 1704067200000, "01.01 00:00:00.000"},
      {"UTC0", 1704067199999, "31.12 23:59:59.999"},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so each case starts from the original zone.
    ScopedTz tz(c.tz);
    EXPECT_EQ(comm_log_stamp(c.unix_ms), c.want) << c.tz << " " << c.unix_ms;
  }
}

TEST(CommLogEscape, OneCallIsOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"обычный текст «в кавычках»", "обычный текст «в кавычках»"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("x\x01y\x7fz\x1b[31m", 9), "x\\x01y\\x7fz\\x1b[31m"},
      {"c1:\xC2\x85.", "c1:\\u0085."},
      {"bad:\xFF.", "bad:\xEF\xBF\xBD."},
  };
  for (const Case& c : cases) EXPECT_EQ(comm_log_escape(c.in), c.want) << c.in;
}

// The echo rule looks for the quoted phrase «я на связи»: the second line has it and goes to the
// file only, while the third has the same words without the quotes and is echoed too. The line
// feed in the fourth is escaped, so message text cannot pass for a separate stamped entry.
TEST_F(CommLogTest, WritesStampedLinesAndEchoesAllButTheAnnouncements) {
  ScopedTz tz("XYZ-3");
  // A fixed wall time makes the stamps predictable: 06:07:02.041 UTC is 09:07:02.041 in the zone
  // set above.
  clock_->set_wall(WallTime(std::chrono::milliseconds(1709618822041)));
  comm_log(node(), "первая строка");
  comm_log(node(), "связь: «я на связи» — 2 контактам (запуск)");
  comm_log(node(), "слова я на связи без кавычек");
  comm_log(node(), "от собеседника:\nподдельная строка");

  EXPECT_EQ(testing::read_file(file("comm.log")),
            "05.03 09:07:02.041 первая строка\n"
            "05.03 09:07:02.041 связь: «я на связи» — 2 контактам (запуск)\n"
            "05.03 09:07:02.041 слова я на связи без кавычек\n"
            "05.03 09:07:02.041 от собеседника:\\nподдельная строка\n");
  // Echoes carry the prefix instead of the stamp, but the same escaping as the file.
  EXPECT_EQ(comm_echoes(), (std::vector<std::string>{"comm: первая строка", "comm: слова я на связи без кавычек",
                                                    "comm: от собеседника:\\nподдельная строка"}));
  EXPECT_EQ(testing::file_mode(file("comm.log")), 0600u);
}

TEST_F(CommLogTest, LargeFileFromAnEarlierRunRotatesAtTheSecondLine) {
  // Has to be larger than kCommLogRotateBytes, or the second line would not cause a rotation.
  const std::string big(3 * 1024 * 1024, 'x');
  testing::write_file(file("comm.log"), big);
  testing::write_file(file("comm.log.1"), "older\n");
  ::chmod(file("comm.log").c_str(), 0600);

  // The first line joins the old file however large that is, and the earlier comm.log.1 is still
  // untouched.
  comm_log(node(), "первая");
  EXPECT_TRUE(testing::read_file(file("comm.log")).ends_with(" первая\n"));
  EXPECT_EQ(testing::read_file(file("comm.log.1")), "older\n");

  // Now the oversized file, including the first line, takes the place of comm.log.1. The "older"
  // text is lost, as only one previous file is kept.
  comm_log(node(), "вторая");
  const std::string rotated = testing::read_file(file("comm.log.1"));
  EXPECT_TRUE(rotated.starts_with(big));
  EXPECT_TRUE(rotated.ends_with(" первая\n"));
  const std::string fresh = testing::read_file(file("comm.log"));
  EXPECT_TRUE(fresh.ends_with(" вторая\n"));
  // The only line feed is the last byte, so the new file holds exactly one line.
  EXPECT_EQ(fresh.find('\n'), fresh.size() - 1) << fresh;
  EXPECT_EQ(testing::file_mode(file("comm.log")), 0600u);
  EXPECT_EQ(testing::file_mode(file("comm.log.1")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file("comm.log.2")));
}

TEST_F(CommLogTest, FileOfExactlyTheLimitIsNotRotated) {
  // Each line here is 21 bytes: a 19-byte stamp with its space, one letter, the line feed.
  testing::write_file(file("comm.log"), std::string(kCommLogRotateBytes - 21, 'x'));
  // Rotation needs a size above the limit, not equal to it. "a" fills the file to exactly the
  // limit, "b" is still appended and makes it the limit plus 21, and "c" finds it too large and
  // starts a new file of 21 bytes.
  comm_log(node(), "a");
  EXPECT_EQ(std::filesystem::file_size(file("comm.log")), kCommLogRotateBytes);
  comm_log(node(), "b");
  EXPECT_FALSE(std::filesystem::exists(file("comm.log.1")));
  comm_log(node(), "c");
  EXPECT_EQ(std::filesystem::file_size(file("comm.log.1")), kCommLogRotateBytes + 21);
  EXPECT_EQ(std::filesystem::file_size(file("comm.log")), 21u);
}

// A directory in the file's place makes the open fail even for root, which permission bits would
// not do. The echo must not depend on the file write, and the failed writes must leave the
// directory in place.
TEST_F(CommLogTest, UnwritableFileLosesTheLineButStillEchoes) {
  std::filesystem::create_directory(file("comm.log"));  // cannot be opened as a file
  comm_log(node(), "строка без файла");
  comm_log(node(), "ещё одна");
  EXPECT_EQ(comm_echoes(), (std::vector<std::string>{"comm: строка без файла", "comm: ещё одна"}));
  EXPECT_TRUE(std::filesystem::is_directory(file("comm.log")));
}

// A missing or non-string nick shows as "?". The family suffix needs a string in "family": the
// value true adds nothing even though a relation is given, while a string without a relation gives
// "?" in its place.
TEST(CommLogNames, ContactLabel) {
  struct Case {
    Json contact;
    const char* want;
  } cases[] = {
      {{{"nick", "Аня"}}, "«Аня»"},
      {Json::object(), "«?»"},
      {{{"nick", 5}}, "«?»"},
      {{{"nick", "Мама"}, {"family", "f1"}, {"relation", "мать"}}, "«Мама» (член Семьи: мать)"},
      {{{"nick", "Брат"}, {"family", "f2"}}, "«Брат» (член Семьи: ?)"},
      {{{"nick", "Не семья"}, {"family", true}, {"relation", "x"}}, "«Не семья»"},
  };
  for (const Case& c : cases) EXPECT_EQ(contact_label(c.contact), c.want) << c.contact.dump();
}

TEST(CommLogNames, DeviceReachSummary) {
  // Ids of 64 characters, each made of one repeated letter, so every shortened id in the summary
  // can be traced to its device.
  const std::string v(64, 'a'), m1(64, 'b'), m2(64, 'c'), f(64, 'd'), qr(64, 'e');
  const Json contact = {{"devices",
                         {{{"id", v}, {"app", "veko"}},
                          {{"id", m1}, {"app", "mirel"}, {"wake", {{"id", "w"}, {"key", "k"}}}},
                          {{"id", m2}, {"app", "mirel"}, {"wake", {{"id", 7}}}},
                          {{"id", f}}}}};
  // Stands in for the node's reachability lookup: in the summary 3 reads as online and 9 as
  // offline.
  auto priority = [&](std::string_view id) -> uint8_t { return id == v || id == m1 ? 3 : 9; };
  // The app picks the label. A wake record counts as push for m1, which has a string id and a key,
  // but not for m2, whose id is a number and whose key is absent. A listed device without an app
  // is labelled as from the Family, and qr, which the contact does not list, as from a QR code.
  EXPECT_EQ(device_reach_summary(contact, {v, m1, m2, f, qr}, priority),
            "aaaaaaaaaa… Veko на связи, bbbbbbbbbb… Mirel (push есть) на связи, "
            "cccccccccc… Mirel (push нет) не на связи, dddddddddd… из Семьи не на связи, "
            "eeeeeeeeee… из QR не на связи");
  // With no "devices" in the contact, even v falls back to the QR label, but its priority still
  // decides whether it is online.
  EXPECT_EQ(device_reach_summary(Json::object(), {v}, priority), "aaaaaaaaaa… из QR на связи");
  EXPECT_EQ(device_reach_summary(contact, {}, priority), "");
}

}  // namespace
}  // namespace korvel
