/*
 * Runs imports against a fake Cloud that copies files into a temporary folder, then checks the
 * final wording, counts, journal, events and what stays on disk. FakeCloud hands the import an
 * ImportWorld whose callbacks write back into the fake, so a test reads the outcome from its
 * fields after the call returns. Time moves only when a save advances the manual clock, which
 * makes the number of progress events predictable. One ImportScan lives in the fake and serves run
 * after run, so a test can show that a stop request ends with the run it was meant for.
 */
#include "features/cloud/import_run.h"

#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/features/cloud/journal_of.h"
#include "tests/features/cloud/old_file.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDir;
using testing::write_file;

using testing::old_file;

// Saves by copying into one folder; records journal entries (in its environment), errors
// and events. Each save takes 100 ms of the environment's clock.
struct FakeCloud {
  // Must exist before a run: copy_file makes no folders, so each save would fail without it.
  fs::path folder;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Built from `clock`, so it has to stay declared after it; members are initialised in
  // declaration order.
  std::shared_ptr<MemoryEnvironment> env = std::make_shared<MemoryEnvironment>(clock);
  std::vector<std::string> errors;
  std::vector<Json> events;
  // Empty by default, and a run then saves without a space limit; a value is the number of free
  // bytes reported.
  std::optional<uint64_t> available;
  // Called before the copy is made, so a stop requested from here still lets the current file
  // through.
  std::function<void(const fs::path&)> on_save;
  // One entry per save, telling whether the bulk flag was up at that moment.
  std::vector<bool> bulk_seen;
  int bulk = 0;  // imports of more than one file under way, as the saving side counts them
  ImportScan scan;

  // The callbacks hold `this` and the scan is passed by address, so the fake must outlive the
  // returned world and stay where it is. Worlds from separate calls share the same scan, clock and
  // records.
  ImportWorld world() {
    ImportWorld w;
    w.scan = &scan;
    w.env = env;
    w.save = [this](const fs::path& p, const std::string& batch) {
      EXPECT_EQ(batch.size(), 16u);
      clock->advance(std::chrono::milliseconds(100));
      bulk_seen.push_back(bulk > 0);
      if (on_save) on_save(p);
      // Refused by name before the copy, so a bad file never reaches the folder.
      if (p.filename().string().starts_with("bad")) return false;
      std::error_code ec;
      // Without an overwrite option a name already in the folder is an error, and the save then
      // reports false instead of throwing.
      fs::copy_file(p, folder / p.filename(), ec);
      return !ec;
    };
    w.available = [this] { return available; };
    w.refresh = [] {};
    // Counts up and down instead of storing a flag, so an unpaired call shows as a value other
    // than 0 after the run.
    w.bulk = [this](bool on) { bulk += on ? 1 : -1; };
    w.error = [this](std::string e) { errors.push_back(std::move(e)); };
    w.ui_event = [this](Json e) { events.push_back(std::move(e)); };
    return w;
  }
  // The journal entries as (text, detail).
  std::vector<std::pair<std::string, std::string>> journal() const { return testing::journal_of(*env, "fs"); }
};

// The word follows the last digit except for 11 to 14: 21 takes the form of 1 and 22 that of 2,
// but 111 goes with 11.
TEST(ImportRunTest, WordsAndSizes) {
  const std::vector<std::pair<uint64_t, std::string>> words = {{1, "файл"},    {2, "файла"},   {5, "файлов"},
                                                               {11, "файлов"}, {12, "файлов"}, {21, "файл"},
                                                               {22, "файла"},  {111, "файлов"}, {0, "файлов"}};
  for (const auto& [c, w] : words) EXPECT_EQ(import_files_word(c), w) << c;
  // Sizes are binary. 500 bytes show as 1 and not 0; 1'572'864 is 1.5 MiB and loses its fraction,
  // while 1'610'612'736 is 1.5 GiB and keeps one decimal.
  EXPECT_EQ(import_size_text(500), "1 КБ");
  EXPECT_EQ(import_size_text(1'572'864), "1 МБ");
  EXPECT_EQ(import_size_text(1'610'612'736), "1.5 ГБ");
}

// Of 15 files, 14 are tried: 12 are saved and removed from the disk, 2 are refused and stay.
// notes.txt is not of an imported kind, so it is missing from both figures and is told separately.
TEST(ImportRunTest, FolderImportMovesTheFilesWithProgress) {
  TempDir dir;
  FakeCloud cloud;
  cloud.folder = dir / "Cloud";
  fs::create_directories(cloud.folder);
  const fs::path photos = dir / "home" / "Фото";
  for (int i = 0; i < 12; ++i) old_file(photos / ("p" + std::to_string(i) + ".jpg"));
  old_file(photos / "bad1.jpg");
  old_file(photos / "bad2.jpg");
  old_file(photos / "notes.txt");
  const std::vector<fs::path> roots = scan_exclusion_roots(cloud.folder, dir / "data");
  const std::string toast = import_folder(photos, true, roots, cloud.world());
  EXPECT_EQ(toast, "Папка «Фото»: в Облаке 12 файлов, не удалось: 2");
  EXPECT_TRUE(fs::exists(photos / "notes.txt"));
  EXPECT_TRUE(fs::exists(photos / "bad1.jpg"));
  EXPECT_FALSE(fs::exists(photos / "p0.jpg"));
  EXPECT_TRUE(fs::exists(cloud.folder / "p0.jpg"));
  ASSERT_EQ(cloud.journal().size(), 2u);
  EXPECT_EQ(cloud.journal()[0].first, "Папка «Фото» → Облако: перенос начат");
  // 14 files of 4 bytes are 56 bytes, shown as the smallest size, 1 КБ.
  EXPECT_EQ(cloud.journal()[0].second, "14 файлов · 1 КБ; с диска будут убраны");
  EXPECT_EQ(cloud.journal()[1].first, "Папка «Фото» → Облако: 12 из 14");
  // Compared only up to "bad", so the check holds whichever of the two refused files is named
  // first.
  EXPECT_TRUE(cloud.journal()[1].second.starts_with("с диска убраны; не удалось: bad")) << cloud.journal()[1].second;
  // Start, totals, a progress event every 500 ms of the fake clock, the end; and once,
  // after the run, what stayed on the disk without being tried.
  std::vector<Json> states, left;
  for (const Json& e : cloud.events) (e["type"] == "cloud_import_left" ? left : states).push_back(e);
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states.front()["what"], "Папка «Фото»");
  EXPECT_EQ(states.back()["note"], "Готово.");
  EXPECT_EQ(states.back()["moved"], 12);
  EXPECT_EQ(states.back()["running"], false);
  // 14 saves of 100 ms give 1.4 s, so two progress events; with the start, the totals and the end
  // that makes 5, within the bound of 2 + 2 + 2 = 6.
  EXPECT_LE(states.size(), 2u + 14 / 5 + 2);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["what"], "Папка «Фото»");
  EXPECT_EQ(left[0]["count"], 1);
  ASSERT_EQ(left[0]["files"].size(), 1u);
  EXPECT_EQ(left[0]["files"][0]["name"], "notes.txt");
  EXPECT_EQ(cloud.events.back()["type"], "cloud_import_left") << "the left files are told after the run's end";
  EXPECT_TRUE(std::all_of(cloud.bulk_seen.begin(), cloud.bulk_seen.end(), [](bool b) { return b; }));
  EXPECT_EQ(cloud.bulk, 0);

  // The first run removed its 12 files, so only bad1.jpg and bad2.jpg are tried again; notes.txt
  // is still not counted as a failure.
  const std::string none = import_folder(dir / "home", false, roots, cloud.world());
  EXPECT_EQ(none, "Папка «home»: в Облаке 0 файлов, не удалось: 2") << "only the refused ones are left";
}

TEST(ImportRunTest, StopMidwayThenRestartAndSpaceStop) {
  TempDir dir;
  FakeCloud cloud;
  cloud.folder = dir / "Cloud";
  fs::create_directories(cloud.folder);
  std::vector<ImportFile> files;
  for (char c = 'a'; c <= 'g'; ++c) {
    old_file(dir / "src" / (std::string(1, c) + ".jpg"));
    files.push_back({dir / "src" / (std::string(1, c) + ".jpg"), 4});
  }
  int saved = 0;
  // The request comes during the third save, which still finishes: 3 files are moved and 4 remain.
  cloud.on_save = [&](const fs::path&) {
    if (++saved == 3) cloud.scan.stop_request();
  };
  ASSERT_TRUE(cloud.scan.try_begin("Перенос с компьютера", "Собираю список файлов…"));
  ImportCounts c = import_run(files, "Перенос с компьютера", true, true, cloud.world());
  EXPECT_EQ(c.moved, 3u);
  EXPECT_EQ(cloud.events.back()["note"], std::string(kImportStopped));
  EXPECT_EQ(cloud.journal().back().second,
            "с диска убраны; Остановлено. Перенесённое уже в Облаке, остальное осталось на диске");
  // A new run is not stopped by the old request.
  cloud.on_save = nullptr;
  // Skips a, b and c, whose sources are gone by now, and leaves d to g.
  std::vector<ImportFile> rest(files.begin() + 3, files.end());
  // Succeeds only because the stopped run gave the scan back.
  ASSERT_TRUE(cloud.scan.try_begin("Перенос с компьютера", ""));
  c = import_run(rest, "Перенос с компьютера", true, true, cloud.world());
  EXPECT_EQ(c.moved, 4u);
  // 150 MiB free: even a 1-byte file is not taken.
  old_file(dir / "src" / "h.jpg");
  cloud.available = 150ull << 20;
  ASSERT_TRUE(cloud.scan.try_begin("x", ""));
  c = import_run({{dir / "src" / "h.jpg", 1}}, "Файл «h.jpg»", true, true, cloud.world());
  EXPECT_EQ(c.moved, 0u);
  EXPECT_EQ(cloud.events.back()["note"], std::string(kImportNoSpace));
  EXPECT_TRUE(fs::exists(dir / "src" / "h.jpg"));
  // One file raises no bulk flag; seven failures keep five names.
  cloud.available.reset();
  cloud.bulk_seen.clear();
  // The bulk flag stays down here, and the single recorded save also shows that an unknown amount
  // of free space does not block a run.
  import_files({dir / "src" / "h.jpg"}, false, {}, cloud.world());
  EXPECT_EQ(cloud.bulk_seen, std::vector<bool>{false});
  std::vector<ImportFile> bad;
  for (char ch = 'a'; ch <= 'g'; ++ch) bad.push_back({dir / ("bad" + std::string(1, ch)), 1});
  import_run(bad, "t", false, false, cloud.world());
  EXPECT_EQ(cloud.journal().back().second, "не удалось: bada, badb, badc, badd, bade…");
}

}  // namespace
}  // namespace korvel
