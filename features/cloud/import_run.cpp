#include "features/cloud/import_run.h"

#include <atomic>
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

struct ScanState {
  std::vector<ScanDir> dirs;
  std::string note;
  std::string what;
  uint64_t total = 0, moved = 0, failed = 0;
  bool scanning = false, running = false, stop = false;
};

std::mutex scan_mu;
ScanState scan;
std::atomic<int> bulk_runs{0};
constexpr std::string_view kImportBroken = "Перенос прерван ошибкой.";

void emit_state(const ImportWorld& world) {
  if (world.ui_event) world.ui_event(scan_state_json());
}

std::string last_name(const fs::path& p) { return utf8_sanitize(p.filename().string()); }

std::string batch_id() {
  uint8_t raw[8];
  random_bytes(raw);
  return hex_encode(std::span<const uint8_t>(raw, sizeof raw));
}

std::string trim_stops(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string_view import_files_word(uint64_t c) {
  if (c % 10 == 1 && c % 100 != 11) return "файл";
  if (c % 10 >= 2 && c % 10 <= 4 && (c % 100 < 12 || c % 100 > 14)) return "файла";
  return "файлов";
}

std::string import_size_text(uint64_t s) {
  if (s >= 1'073'741'824) return fmt::format("{:.1f} ГБ", static_cast<double>(s) / 1'073'741'824.0);
  if (s >= 1'048'576) return fmt::format("{} МБ", s / 1'048'576);
  return fmt::format("{} КБ", std::max<uint64_t>(1, s / 1024));
}

bool scan_try_begin(std::string_view title, std::string_view note) {
  std::lock_guard lock(scan_mu);
  if (scan.scanning || scan.running) return false;
  scan.running = true;
  scan.total = scan.moved = scan.failed = 0;
  scan.note = note;
  scan.what = title;
  // A stop request meant for an earlier run must not stop this one.
  scan.stop = false;
  return true;
}

void scan_finish(std::string_view note) {
  std::lock_guard lock(scan_mu);
  scan.running = false;
  scan.note = note;
}

Json scan_state_json() {
  std::lock_guard lock(scan_mu);
  uint64_t found = 0, bytes = 0;
  Json dirs = Json::array();
  for (const ScanDir& d : scan.dirs) {
    found += d.count;
    bytes += d.bytes;
    dirs.push_back({{"path", d.path}, {"name", d.name}, {"count", d.count}, {"bytes", d.bytes}, {"on", d.on}});
  }
  return {{"type", "device_scan"}, {"desktop", true},       {"supported", true},      {"access", true},
          {"scanning", scan.scanning}, {"running", scan.running}, {"found", found},    {"bytes", bytes},
          {"total", scan.total},     {"moved", scan.moved},     {"failed", scan.failed}, {"note", scan.note},
          {"what", scan.what},       {"dirs", std::move(dirs)}};
}

void scan_stop_request() {
  std::lock_guard lock(scan_mu);
  scan.stop = true;
}

bool scan_listing_begin() {
  std::lock_guard lock(scan_mu);
  if (scan.scanning || scan.running) return false;
  scan.dirs.clear();
  scan.note.clear();
  scan.what.clear();
  scan.total = scan.moved = scan.failed = 0;
  scan.scanning = true;
  scan.running = false;
  scan.stop = false;
  return true;
}

void scan_listing_end(std::vector<ScanDir> dirs) {
  std::lock_guard lock(scan_mu);
  scan.scanning = false;
  scan.note = dirs.empty() ? "Подходящих файлов не найдено." : "";
  scan.dirs = std::move(dirs);
}

std::vector<std::pair<ScanDir, bool>> scan_chosen(const std::vector<std::string>& wanted, const fs::path& home) {
  std::lock_guard lock(scan_mu);
  std::vector<std::pair<ScanDir, bool>> out;
  if (scan.scanning || scan.running) return out;
  for (const ScanDir& d : scan.dirs) {
    if (std::find(wanted.begin(), wanted.end(), d.path) == wanted.end()) continue;
    const bool is_home = !home.empty() && fs::path(d.path).lexically_normal() == home.lexically_normal();
    out.emplace_back(d, !is_home);
  }
  return out;
}

void scan_dirs_clear() {
  std::lock_guard lock(scan_mu);
  scan.dirs.clear();
}

bool bulk_save_running() { return bulk_runs.load() > 0; }

ImportCounts import_run(const std::vector<ImportFile>& files, std::string_view title, bool move, bool progress,
                        const ImportWorld& world) {
  const uint64_t n = files.size();
  uint64_t total_bytes = 0;
  for (const ImportFile& f : files) total_bytes += f.size;
  if (progress) {
    {
      std::lock_guard lock(scan_mu);
      scan.total = n;
      scan.note.clear();
    }
    emit_state(world);
  }
  if (world.journal) {
    world.journal(fmt::format("{} → Облако: {}", title, move ? "перенос начат" : "добавление начато"),
                  fmt::format("{} {} · {}{}", n, import_files_word(n), import_size_text(total_bytes),
                              move ? "; с диска будут убраны" : ""));
  }
  const bool bulk = n > 1;
  if (bulk) bulk_runs.fetch_add(1);
  // An exception out of a save must not leave the bulk flag raised or the import running,
  // or every later import is refused until the program restarts.
  struct Unwind {
    bool bulk, progress, done = false;
    ~Unwind() {
      if (done) return;
      if (bulk) bulk_runs.fetch_sub(1);
      if (progress) scan_finish(kImportBroken);
    }
  } unwind{bulk, progress};
  const std::string batch = batch_id();
  uint64_t last_event = world.steady_ms ? world.steady_ms() : 0;
  ImportCounts counts;
  std::string stop_note;
  std::vector<std::string> names;
  auto note_failure = [&](const fs::path& p) {
    ++counts.failed;
    if (names.size() < kImportNamesKept) names.push_back(last_name(p));
  };
  for (const ImportFile& f : files) {
    if (progress) {
      std::lock_guard lock(scan_mu);
      if (scan.stop) stop_note = kImportStopped;
    }
    if (!stop_note.empty()) break;
    if (world.available) {
      if (auto avail = world.available()) {
        const uint64_t need = f.size > std::numeric_limits<uint64_t>::max() - kImportSpareBytes
                                  ? std::numeric_limits<uint64_t>::max()
                                  : f.size + kImportSpareBytes;
        if (*avail < need) {
          stop_note = kImportNoSpace;
          break;
        }
      }
    }
    const bool stored = world.save && world.save(f.path, batch);
    if (stored && move) {
      std::error_code ec;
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
      {
        std::lock_guard lock(scan_mu);
        scan.moved = counts.moved;
        scan.failed = counts.failed;
      }
      const uint64_t now = world.steady_ms ? world.steady_ms() : 0;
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
  if (counts.failed > 0) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    parts.push_back(fmt::format("не удалось: {}{}", joined, counts.failed > names.size() ? "…" : ""));
  }
  if (world.journal) {
    std::string detail;
    for (size_t i = 0; i < parts.size(); ++i) detail += (i ? "; " : "") + parts[i];
    world.journal(fmt::format("{} → Облако: {} из {}", title, counts.moved, n), detail);
  }
  if (progress) {
    scan_finish(stop_note.empty() ? std::string_view("Готово.") : std::string_view(stop_note));
    emit_state(world);
  }
  if (bulk) bulk_runs.fetch_sub(1);
  unwind.done = true;
  return counts;
}

std::string import_folder(const fs::path& folder, bool move, const std::vector<fs::path>& roots,
                          const ImportWorld& world) {
  const std::string name = folder.has_filename() ? utf8_sanitize(folder.filename().string())
                                                 : utf8_sanitize(folder.string());
  const std::string title = fmt::format("Папка «{}»", name);
  const bool progress = scan_try_begin(title, "Собираю список файлов…");
  if (progress) emit_state(world);
  const std::vector<ImportFile> files = scan_folder_task(folder, roots);
  if (files.empty()) {
    if (world.journal) {
      world.journal(fmt::format("{} → Облако: нечего переносить", title),
                    "берутся только фото, видео, аудио, документы, таблицы и презентации; программы и тексты остаются");
    }
    std::string text = fmt::format("В папке «{}» нет фото, видео, аудио и документов для Облака", name);
    if (progress) {
      scan_finish(text);
      emit_state(world);
    }
    return text;
  }
  const ImportCounts c = import_run(files, title, move, progress, world);
  return fmt::format("{}: в Облаке {} {}{}", title, c.moved, import_files_word(c.moved),
                     c.failed > 0 ? fmt::format(", не удалось: {}", c.failed) : "");
}

void import_files(const std::vector<fs::path>& paths, bool move, const std::vector<fs::path>& roots,
                  const ImportWorld& world) {
  const std::vector<ImportFile> files = scan_given_files(paths, roots);
  if (files.empty()) return;
  const std::string title = files.size() == 1
                                ? fmt::format("Файл «{}»", last_name(files[0].path))
                                : fmt::format("{} {}", files.size(), import_files_word(files.size()));
  const bool progress = scan_try_begin(title, "");
  (void)import_run(files, title, move, progress, world);
}

void test_scan_reset() {
  std::lock_guard lock(scan_mu);
  scan = ScanState{};
}

}  // namespace korvel
