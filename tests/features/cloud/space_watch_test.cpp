/*
 * Checks when low disk space leads to a warning, how it is worded and what is remembered between
 * checks. FakeWorld answers the questions about volumes and disks from maps and collects journal
 * entries, events and messages to other devices. The level and the time of the last warning pass
 * from one space_check to the next through link_space.json in the data directory, which is why the
 * tests read, break or block that file. Times are plain millisecond values given by the test, so
 * hours pass without waiting.
 */
#include "features/cloud/space_watch.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/state_writer.h"
#include "tests/features/cloud/journal_of.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Decimal, while the texts divide by powers of 1024: 256 of these read as 238,4 ГБ.
constexpr uint64_t kGB = 1'000'000'000;
constexpr uint64_t kHour = 3'600'000;

// Volumes by path, device numbers by path, and every journal entry and event given.
struct FakeWorld {
  // A path without an entry here or in `disks` gives nullopt, as for a place that cannot be read.
  std::map<fs::path, SpaceVolume> volumes;
  std::map<fs::path, uint64_t> disks;
  std::shared_ptr<MemoryEnvironment> env = std::make_shared<MemoryEnvironment>();
  std::vector<Json> events;
  std::vector<std::string> told;  // titles handed on to the other own devices
  // Copied by world(), so it must be set before that call.
  bool stealth = false;

  // The callbacks write into this object, which must outlive the returned world. Tests build a new
  // world for each check, so nothing carries over through it.
  SpaceWorld world() {
    SpaceWorld w;
    w.volume = [this](const fs::path& p) -> std::optional<SpaceVolume> {
      auto it = volumes.find(p);
      if (it == volumes.end()) return std::nullopt;
      return it->second;
    };
    w.disk = [this](const fs::path& p) -> std::optional<uint64_t> {
      auto it = disks.find(p);
      if (it == disks.end()) return std::nullopt;
      return it->second;
    };
    w.env = env;
    w.ui_event = [this](Json e) { events.push_back(std::move(e)); };
    w.tell_own_devices = [this](std::string_view t, std::string_view) { told.emplace_back(t); };
    w.stealth = stealth;
    return w;
  }
  // The journal entries as (title, body).
  std::vector<std::pair<std::string, std::string>> journal() const { return testing::journal_of(*env, "device"); }
};

TEST(SpaceWatchTest, ThresholdsAndTexts) {
  const uint64_t t = 256 * kGB;
  // At 256 GB the limits are 2 GiB and 10 GiB, lower than 2 % and 10 % of the disk, which would be
  // 5.12 GB and 25.6 GB. So 11 GB free is still Ok.
  EXPECT_EQ(space_target(SpaceLevel::Ok, 11 * kGB, t), SpaceLevel::Ok);
  EXPECT_EQ(space_target(SpaceLevel::Ok, 9 * kGB, t), SpaceLevel::Low);
  EXPECT_EQ(space_target(SpaceLevel::Ok, 1'500'000'000, t), SpaceLevel::Crit);
  // 64 GB: C = 1.28 GB, L = 6.4 GB.
  EXPECT_EQ(space_target(SpaceLevel::Ok, 1'279'999'999, 64 * kGB), SpaceLevel::Crit);
  // A level starts strictly below its limit: exactly 2 % of 64 GB is already Low and no longer
  // Crit, and exactly 10 % is Ok.
  EXPECT_EQ(space_target(SpaceLevel::Ok, 1'280'000'000, 64 * kGB), SpaceLevel::Low);
  EXPECT_EQ(space_target(SpaceLevel::Ok, 6'400'000'000, 64 * kGB), SpaceLevel::Ok);
  // A total of 0 gives Ok whatever the free space, even when the level before was Crit.
  EXPECT_EQ(space_target(SpaceLevel::Crit, 5, 0), SpaceLevel::Ok);
  EXPECT_EQ(space_size_text(812ull << 20), "812 МБ");
  // 931.5 GiB in integer arithmetic; the text has a decimal comma and keeps one decimal even for a
  // whole number.
  EXPECT_EQ(space_size_text(9315ull * 1'073'741'824 / 10), "931,5 ГБ");
  EXPECT_EQ(space_size_text(1ull << 30), "1,0 ГБ");
}

// Walks one disk through Ok, Low, Crit, Low and Ok. Getting worse warns at once, getting better is
// silent and needs 1.25 times the limit, and staying at a level warns again after 3 h for Crit or
// 24 h for Low.
TEST(SpaceWatchTest, LevelsGoUpAndBackWithHysteresisAndRepeats) {
  TempDir dir;
  FakeWorld fake;
  const fs::path cloud = dir / "Cloud";
  const uint64_t t = 256 * kGB;
  const uint64_t c = 2'147'483'648, l = 10'737'418'240;
  // The Cloud and the data directory share device 1. The Cloud comes first in `places`, so the
  // disk is recorded under "cloud".
  fake.disks = {{cloud, 1}, {dir.path(), 1}, {dir / "home", 2}};
  const std::vector<SpacePlace> places = {{"cloud", "Диск Облака", cloud},
                                          {"home", "Домашний диск", dir / "home"},
                                          {"app", "Диск с данными Korvel", dir.path()}};
  fake.volumes[dir / "home"] = {100 * kGB, t};
  struct Step {
    uint64_t free;
    uint64_t at;
    std::string level;  // recorded for "cloud" afterwards
    size_t warnings;    // new journal entries
  };
  const uint64_t t0 = 1'700'000'000'000;
  // The order matters, since each step starts from the record the previous one left. The silent
  // move to Low at 7 h keeps the warning time of 6 h, so the Low repeat falls due at 30 h and not
  // at 31 h.
  const std::vector<Step> steps = {
      {11 * kGB, t0, "", 0},                         // Ok: nothing recorded
      {9 * kGB, t0 + 1000, "Low", 1},                // down to Low
      {9 * kGB, t0 + 2 * kHour, "Low", 0},           // stays Low, no repeat yet
      {c - 1, t0 + 3 * kHour, "Crit", 1},            // down to Crit
      {c + c / 5, t0 + 5 * kHour, "Crit", 0},        // 1.2 C keeps Crit, not 3 h yet
      {c + c / 5, t0 + 6 * kHour, "Crit", 1},        // Crit repeats after 3 h
      {c + c / 4, t0 + 7 * kHour, "Low", 0},         // 1.25 C: Low, silently
      {l, t0 + 8 * kHour, "Low", 0},                 // L but below 1.25 L keeps Low
      {l, t0 + 6 * kHour + 24 * kHour, "Low", 1},    // Low repeats 24 h after the last warning
      {l + l / 4, t0 + 31 * kHour, "Ok", 0},         // back to Ok, silently
      {l + l / 4, t0 + 32 * kHour, "Ok", 0},
  };
  size_t journal = 0;
  for (const Step& s : steps) {
    fake.volumes[cloud] = {s.free, t};
    space_check(dir.path(), places, "Ноутбук", s.at, fake.world());
    // Only entries added by this step count; `journal` holds the total before it.
    EXPECT_EQ(fake.journal().size() - journal, s.warnings) << s.at - t0;
    EXPECT_EQ(fake.events.size(), fake.journal().size());
    EXPECT_EQ(fake.told.size(), fake.journal().size());
    journal = fake.journal().size();
    const auto records = space_records_load(dir.path());
    // Ok is recorded only after a warning: the first step leaves no record, while the last two
    // keep one with level Ok.
    if (s.level.empty()) {
      EXPECT_FALSE(records.contains("cloud"));
    } else {
      ASSERT_TRUE(records.contains("cloud"));
      EXPECT_EQ(space_level_text(records.at("cloud").level), s.level) << s.at - t0;
    }
    // "app" shares the Cloud's disk: never recorded. "home" stays Ok.
    EXPECT_FALSE(records.contains("app"));
    EXPECT_FALSE(records.contains("home"));
  }
  EXPECT_EQ(fake.journal()[0].first, "Мало места — Ноутбук");
  // 9 GB is 8.38 GiB, rounded to 8,4.
  EXPECT_EQ(fake.journal()[0].second, "Диск Облака: свободно 8,4 ГБ из 238,4 ГБ");
  EXPECT_EQ(fake.journal()[1].first, "Место почти закончилось — Ноутбук");
  // Compared as a whole object, so an added or renamed field fails here too.
  EXPECT_EQ(fake.events[1], (Json{{"type", "desktop_notify"},
                                  {"title", "Место почти закончилось — Ноутбук"},
                                  {"body", fake.journal()[1].second},
                                  {"kind", "space"},
                                  {"force", true}}));
  // The time is that of the last warning, at 30 h; the return to Ok at 31 h changed the level
  // only.
  EXPECT_EQ(read_file(dir / "link_space.json"),
            "{\"cloud\":{\"level\":\"Ok\",\"at\":" + std::to_string(t0 + 30 * kHour) + "}}");
}

// A record the disk refuses is a log line, and the warning then comes again at the next
// check, as it would after a restart.
TEST(SpaceWatchTest, ARecordNotSavedIsLoggedAndTheWarningComesAgain) {
  TempDir dir;
  FakeWorld fake;
  const fs::path cloud = dir / "Cloud";
  fake.disks = {{cloud, 1}};
  fake.volumes[cloud] = {9 * kGB, 256 * kGB};
  const std::vector<SpacePlace> places = {{"cloud", "Диск Облака", cloud}};
  const uint64_t t0 = 1'700'000'000'000;
  // Makes only the write of link_space.json fail. The hook is tied to neither the directory nor
  // the fake, so it has to be cleared before the next check.
  test_state_file_fault([](const fs::path& p) { return p.filename() == "link_space.json"; });
  space_check(dir.path(), places, "Ноутбук", t0, fake.world());
  test_state_file_fault({});
  EXPECT_FALSE(fs::exists(dir / "link_space.json"));
  const auto lines = fake.env->log_lines();
  // Both parts must stand in the same log line: what was lost and which file was refused.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("отметки предупреждений не сохранены") != std::string::npos &&
           l.find("не сохранить файл link_space.json на устройстве") != std::string::npos;
  }));
  // One second later is far below the 24 h repeat time, so a second warning can only come from the
  // first having left no record.
  space_check(dir.path(), places, "Ноутбук", t0 + 1000, fake.world());
  EXPECT_EQ(fake.journal().size(), 2u);
  EXPECT_TRUE(space_records_load(dir.path()).contains("cloud"));
}

TEST(SpaceWatchTest, StealthJournalsOnlyAndBrokenFileCountsAsEmpty) {
  TempDir dir;
  FakeWorld fake;
  fake.stealth = true;
  fake.disks = {{dir.path(), 7}};
  fake.volumes = {{dir.path(), {812ull << 20, 100 * kGB}}};
  // "gone" has neither a disk nor a volume, so it is passed over and does not appear in the file
  // written at the end.
  const std::vector<SpacePlace> places = {{"app", "Диск с данными Korvel", dir.path()},
                                          {"gone", "Нет", dir / "missing"}};
  // Valid JSON, but the record has no "at". 812 MiB is below 2 % of 100 GB, so the level is Crit
  // again; had this record counted, an unchanged level would not have warned. The single entry
  // shows it was dropped.
  write_file(dir / "link_space.json", "{\"app\":{\"level\":\"Crit\"}}");
  space_check(dir.path(), places, "Сервер", 5, fake.world());
  EXPECT_EQ(fake.journal().size(), 1u);
  EXPECT_TRUE(fake.events.empty());
  EXPECT_TRUE(fake.told.empty());
  // The rewritten record carries the time of this check, 5.
  EXPECT_EQ(read_file(dir / "link_space.json"), "{\"app\":{\"level\":\"Crit\",\"at\":5}}");
}

}  // namespace
}  // namespace korvel
