/*
 * Carries out folder and file imports into the Cloud and keeps the state the user interface shows
 * about them. ImportScan is a mutex-guarded state machine that is idle, listing or running, and
 * try_begin and listing_begin are the gates out of idle. import_folder and import_files collect
 * files, try to claim the run and hand over to import_run, which saves file by file through the
 * callbacks of ImportWorld. A caller that fails to claim the run still imports, but without
 * touching the shared state or heeding stop requests.
 */
#include "features/cloud/import_run.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/crypto.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kImportBroken = "Перенос прерван ошибкой.";

// Monotonic time, so a change of the system clock can't stall or flood the progress events.
uint64_t mono_ms(const ImportWorld& world) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(world.env->clock()->mono_now().time_since_epoch()).count());
}

void emit_state(const ImportWorld& world) {
  if (world.ui_event) world.ui_event(world.scan->state_json());
}

// File names may hold arbitrary bytes, while JSON text must be valid UTF-8.
std::string last_name(const fs::path& p) { return utf8_sanitize(p.filename().string()); }

std::string batch_id() {
  uint8_t raw[8];
  random_bytes(raw);
  // Eight random bytes become 16 hex digits; one id is shared by the saves of a run.
  return hex_encode(std::span<const uint8_t>(raw, sizeof raw));
}

// The note becomes one part of a journal line joined with "; ", where a closing full stop would
// stand in the middle.
std::string trim_stops(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string_view import_files_word(uint64_t c) {
  // Russian plural forms: 1 and 21 take "файл", 2 and 34 "файла", 5 and 20 "файлов". The teens are
  // exceptions, so 11, 12 and 112 take "файлов" too, which is what the tests on c % 100 are for.
  if (c % 10 == 1 && c % 100 != 11) return "файл";
  if (c % 10 >= 2 && c % 10 <= 4 && (c % 100 < 12 || c % 100 > 14)) return "файла";
  return "файлов";
}

std::string import_size_text(uint64_t s) {
  // Gigabytes get one decimal, smaller units are cut down: 1,610,612,736 gives "1.5 ГБ", 5,000,000
  // gives "4 МБ". Below 1 KiB, zero included, the text is "1 КБ".
  if (s >= 1'073'741'824) return fmt::format("{:.1f} ГБ", static_cast<double>(s) / 1'073'741'824.0);
  if (s >= 1'048'576) return fmt::format("{} МБ", s / 1'048'576);
  return fmt::format("{} КБ", std::max<uint64_t>(1, s / 1024));
}

bool ImportScan::try_begin(std::string_view title, std::string_view note) {
  std::lock_guard lock(mu_);
  // Test and claim happen under one lock, so of two simultaneous callers just one gets true. That
  // caller owes a finish(), either directly or through import_run.
  if (scanning_ || running_) return false;
  running_ = true;
  total_ = moved_ = failed_ = 0;
  note_ = note;
  what_ = title;
  // A stop request meant for an earlier run must not stop this one.
  stop_ = false;
  return true;
}

void ImportScan::finish(std::string_view note) {
  std::lock_guard lock(mu_);
  // Counts and title stay, so the page can still show the result of the ended run.
  running_ = false;
  note_ = note;
}

Json ImportScan::state_json() const {
  std::lock_guard lock(mu_);
  uint64_t found = 0, bytes = 0;
  Json dirs = Json::array();
  for (const ScanDir& d : dirs_) {
    // The sums cover the whole listing, whether or not a folder is switched on.
    found += d.count;
    bytes += d.bytes;
    dirs.push_back({{"path", d.path}, {"name", d.name}, {"count", d.count}, {"bytes", d.bytes}, {"on", d.on}});
  }
  return {{"type", "device_scan"}, {"desktop", true},        {"supported", true}, {"access", true},
          {"scanning", scanning_}, {"running", running_},    {"found", found},    {"bytes", bytes},
          {"total", total_},       {"moved", moved_},        {"failed", failed_}, {"note", note_},
          {"what", what_},         {"dirs", std::move(dirs)}};
}

void ImportScan::stop_request() {
  std::lock_guard lock(mu_);
  stop_ = true;
}

bool ImportScan::stop_asked() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool ImportScan::listing_begin() {
  std::lock_guard lock(mu_);
  // A listing during a move would replace the folders and counters the move is showing.
  if (scanning_ || running_) return false;
  dirs_.clear();
  note_.clear();
  what_.clear();
  total_ = moved_ = failed_ = 0;
  scanning_ = true;
  running_ = false;
  stop_ = false;
  return true;
}

void ImportScan::listing_end(std::vector<ScanDir> dirs) {
  std::lock_guard lock(mu_);
  scanning_ = false;
  note_ = dirs.empty() ? "Подходящих файлов не найдено." : "";
  dirs_ = std::move(dirs);
}

std::vector<std::pair<ScanDir, bool>> ImportScan::chosen(const std::vector<std::string>& wanted,
                                                         const fs::path& home) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<ScanDir, bool>> out;
  if (scanning_ || running_) return out;
  for (const ScanDir& d : dirs_) {
    // Paths are matched as exact text against the last listing, so a path that was not listed
    // there is ignored.
    if (std::find(wanted.begin(), wanted.end(), d.path) == wanted.end()) continue;
    // The home folder is taken without its subfolders: with home "/home/u", choosing "/home/u"
    // gives false, choosing "/home/u/Photos" gives true. Otherwise choosing home would pull in the
    // subfolders nobody ticked.
    const bool is_home = !home.empty() && fs::path(d.path).lexically_normal() == home.lexically_normal();
    out.emplace_back(d, !is_home);
  }
  return out;
}

void ImportScan::dirs_clear() {
  std::lock_guard lock(mu_);
  dirs_.clear();
}

void ImportScan::set_total(uint64_t total) {
  std::lock_guard lock(mu_);
  total_ = total;
  // Clears the "collecting files" note, which no longer holds once the total is known.
  note_.clear();
}

void ImportScan::set_counts(uint64_t moved, uint64_t failed) {
  std::lock_guard lock(mu_);
  moved_ = moved;
  failed_ = failed;
}

// REQUIRES: `progress` is true only if the caller's try_begin succeeded, because this function
// then ends the run with finish().
ImportCounts import_run(const std::vector<ImportFile>& files, std::string_view title, bool move, bool progress,
                        const ImportWorld& world) {
  const uint64_t n = files.size();
  uint64_t total_bytes = 0;
  for (const ImportFile& f : files) total_bytes += f.size;
  if (progress) {
    world.scan->set_total(n);
    emit_state(world);
  }
  world.env->journal("fs", fmt::format("{} → Облако: {}", title, move ? "перенос начат" : "добавление начато"),
                     fmt::format("{} {} · {}{}", n, import_files_word(n), import_size_text(total_bytes),
                                 move ? "; с диска будут убраны" : ""));
  const bool bulk = n > 1;
  if (bulk && world.bulk) world.bulk(true);
  // An exception out of a save must not leave the bulk flag raised or the import running,
  // or every later import is refused until the program restarts.
  struct Unwind {
    const ImportWorld& world;
    bool bulk, progress, done = false;
    ~Unwind() {
      if (done) return;
      if (bulk && world.bulk) world.bulk(false);
      if (progress) world.scan->finish(kImportBroken);
    }
  } unwind{world, bulk, progress};
  const std::string batch = batch_id();
  uint64_t last_event = mono_ms(world);
  ImportCounts counts;
  std::string stop_note;
  std::vector<std::string> names;
  auto note_failure = [&](const fs::path& p) {
    ++counts.failed;
    if (names.size() < kImportNamesKept) names.push_back(last_name(p));
  };
  for (const ImportFile& f : files) {
    // Looked at between files, so a stop leaves no file half handled.
    if (progress && world.scan->stop_asked()) stop_note = kImportStopped;
    if (!stop_note.empty()) break;
    if (world.available) {
      // Asked anew for each file, since the saves themselves use up space. An unknown amount
      // doesn't stop the run.
      if (auto avail = world.available()) {
        // Saturates instead of wrapping: a huge size plus the reserve could otherwise come out as
        // a small number and pass the check.
        const uint64_t need = f.size > std::numeric_limits<uint64_t>::max() - kImportSpareBytes
                                  ? std::numeric_limits<uint64_t>::max()
                                  : f.size + kImportSpareBytes;
        if (*avail < need) {
          stop_note = kImportNoSpace;
          break;
        }
      }
    }
    // The original is touched only after the save reported success.
    const bool stored = world.save && world.save(f.path, batch);
    if (stored && move) {
      std::error_code ec;
      // remove() returns false without an error when the file was already gone, hence the two
      // texts below. Either way the copy is in the Cloud, yet the file counts as failed because
      // the move was not completed.
      if (fs::remove(f.path, ec) && !ec) {
        ++counts.moved;
      } else {
        if (world.error) {
          world.error(fmt::format("«{}» в Облаке, но с прежнего места не убран: {}", utf8_sanitize(f.path.string()),
                                  ec ? ec.message() : "файла уже нет"));
        }
        note_failure(f.path);
      }
    } else if (stored) {
      ++counts.moved;
    } else {
      note_failure(f.path);
    }
    if (progress) {
      world.scan->set_counts(counts.moved, counts.failed);
      const uint64_t now = mono_ms(world);
      // Limits the event rate for many small files; the last counts still arrive with the final
      // event after finish().
      if (now - last_event >= kImportProgressEveryMs) {
        emit_state(world);
        last_event = now;
      }
    }
  }
  if (world.refresh) world.refresh();
  std::vector<std::string> parts;
  if (move && counts.moved > 0) parts.emplace_back("с диска убраны");
  if (!stop_note.empty()) parts.push_back(trim_stops(stop_note));
  // Names are collected up to a cap while the count goes on, so the ellipsis marks failures that
  // are not named.
  if (counts.failed > 0) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    parts.push_back(fmt::format("не удалось: {}{}", joined, counts.failed > names.size() ? "…" : ""));
  }
  std::string detail;
  for (size_t i = 0; i < parts.size(); ++i) detail += (i ? "; " : "") + parts[i];
  // Files not reached after a stop are in neither count: 10 files, stopped after 4 with 1 failure,
  // read "3 из 10" and one failed name.
  world.env->journal("fs", fmt::format("{} → Облако: {} из {}", title, counts.moved, n), detail);
  if (progress) {
    world.scan->finish(stop_note.empty() ? std::string_view("Готово.") : std::string_view(stop_note));
    emit_state(world);
  }
  if (bulk && world.bulk) world.bulk(false);
  // Set last, so an exception from the refresh or the closing journal entry still lowers the bulk
  // flag and ends the run.
  unwind.done = true;
  return counts;
}

std::string import_folder(const fs::path& folder, bool move, const std::vector<fs::path>& roots,
                          const ImportWorld& world) {
  // A path ending in a slash has no last component, so the whole path serves as the name.
  const std::string name = folder.has_filename() ? utf8_sanitize(folder.filename().string())
                                                 : utf8_sanitize(folder.string());
  const std::string title = fmt::format("Папка «{}»", name);
  // False while a listing or another import holds the state; the import then goes on without
  // progress.
  const bool progress = world.scan->try_begin(title, "Собираю список файлов…");
  if (progress) emit_state(world);
  ScanLeft left;
  const std::vector<ImportFile> files = scan_folder_task(folder, roots, &left);
  // What stays on the disk, each name with the reason's code beside it: the page says
  // it in its own words beside the run's notice.
  const auto tell_left = [&] {
    if (left.count == 0 || !world.ui_event) return;
    Json names = Json::array();
    for (const auto& f : left.files) names.push_back(Json{{"name", last_name(f.path)}, {"why", f.why}});
    world.ui_event(Json{{"type", "cloud_import_left"}, {"what", title}, {"count", left.count}, {"files", std::move(names)}});
  };
  if (files.empty()) {
    world.env->journal("fs", fmt::format("{} → Облако: нечего переносить", title),
                       "берутся только фото, видео, аудио, документы, таблицы и презентации; программы и тексты остаются");
    std::string text = fmt::format("В папке «{}» нет фото, видео, аудио и документов для Облака", name);
    if (progress) {
      // import_run, which would end the run, is skipped here.
      world.scan->finish(text);
      emit_state(world);
    }
    tell_left();
    return text;
  }
  const ImportCounts c = import_run(files, title, move, progress, world);
  tell_left();
  return fmt::format("{}: в Облаке {} {}{}", title, c.moved, import_files_word(c.moved),
                     c.failed > 0 ? fmt::format(", не удалось: {}", c.failed) : "");
}

void import_files(const std::vector<fs::path>& paths, bool move, const std::vector<fs::path>& roots,
                  const ImportWorld& world) {
  const std::vector<ImportFile> files = scan_given_files(paths, roots);
  // Tested before try_begin, so an empty selection never claims a run that nobody would finish.
  if (files.empty()) return;
  const std::string title = files.size() == 1
                                ? fmt::format("Файл «{}»", last_name(files[0].path))
                                : fmt::format("{} {}", files.size(), import_files_word(files.size()));
  const bool progress = world.scan->try_begin(title, "");
  (void)import_run(files, title, move, progress, world);
}

}  // namespace korvel
