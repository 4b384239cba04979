/*
 * Each request goes through one template, request(): under mu_ it takes over the counters of an
 * earlier run, applies the change, and after releasing mu_ it logs and saves. The text to save is
 * built in a callback that locks mu_ again, so mu_ must be free when the save starts. remove()
 * shares the takeover step but deletes the file, and requests() only copies what is in memory. The
 * badge summary has its own lock and is not part of the saved text.
 */
#include "host/tray_state.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/diag.h"
#include "core/link/state_writer.h"

namespace korvel {
namespace {

constexpr size_t kMaxTrayFileBytes = 64 * 1024;

std::filesystem::path tray_file(const std::filesystem::path& data_dir) { return data_dir / kTrayStateFile; }

void log_if(const std::optional<std::string>& line) {
  if (line) diag_log(*line);
}

}  // namespace

std::string tray_state_json(const TrayRequests& r, uint64_t ts_ms) {
  json::Json j = json::Json::object();
  j["hide"] = r.hide;
  j["open"] = json::Json{{"at", r.open_at}, {"key", r.open_key}, {"n", r.open_n}};
  j["quit"] = r.quit;
  j["show"] = r.show;
  j["ts"] = ts_ms;
  return json::dump_compact(j);
}

// All six values must be present and readable; one missing counter rejects the whole text, so the
// record never continues from a half-read state. ts is not looked at, since each save stamps its
// own.
std::optional<TrayRequests> tray_state_parse(std::string_view text) {
  auto doc = json::parse(text, {.max_depth = 4, .max_bytes = kMaxTrayFileBytes});
  if (!doc) return std::nullopt;
  auto rd = json::Reader::over(*doc);
  if (!rd) return std::nullopt;
  auto open = rd->object("open");
  if (!open) return std::nullopt;
  auto hide = rd->u64("hide");
  auto quit = rd->u64("quit");
  auto show = rd->u64("show");
  auto at = open->u64("at");
  auto key = open->text("key");
  auto n = open->u64("n");
  if (!hide || !quit || !show || !at || !key || !n) return std::nullopt;
  return TrayRequests{.show = *show, .hide = *hide, .quit = *quit, .open_n = *n, .open_key = *key, .open_at = *at};
}

// Takes over the counters of a previous run once per record. A file that does not read
// is moved aside (the next write would destroy it); the line to log is returned, to be
// written after the lock is released.
std::optional<std::string> TrayRecord::continue_from_file() {
  // The flag is set before the read, so a failed read is not tried again and later saves carry on
  // from the counters in memory.
  if (continued_) return std::nullopt;
  continued_ = true;
  std::filesystem::path file = tray_file(data_dir_);
  auto text = read_file(file, kMaxTrayFileBytes);
  if (!text) {
    std::error_code ec;
    // No file: a first run, the counters start at 0. One too large to read goes aside.
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
  } else if (auto prev = tray_state_parse(*text)) {
    req_ = std::move(*prev);
    return std::nullopt;
  }
  auto moved = move_aside(file, "broken");
  if (!moved) {
    return fmt::format("трей: link_tray.json не читается и не отложен ({}), счётчики трея начинаются с нуля",
                       moved.error());
  }
  return fmt::format("трей: link_tray.json не читается, отложен как {}, счётчики трея начинаются с нуля",
                     path_to_text(moved->filename()));
}

template <class Change>
void TrayRecord::request(Change change) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mu_);
    // The takeover must come before the change, because it replaces req_ whole: with show at 5 in
    // the file the first request_show() gives 6, while in the reverse order the new request would
    // be lost.
    line = continue_from_file();
    change(req_);
  }
  log_if(line);
  // The record is read when the writer asks for the text, so changes made by other threads since
  // mu_ was released go into this save as well.
  Status written = state_file_save(tray_file(data_dir_), [this] {
    const int64_t now = default_clock()->unix_ms();
    std::lock_guard lock(mu_);
    return tray_state_json(req_, now < 0 ? 0 : static_cast<uint64_t>(now));
  });
  if (!written) diag_log(fmt::format("трей: {} не записан: {:#}", kTrayStateFile, written.error()));
}

void TrayRecord::write() {
  request([](TrayRequests&) {});
}

void TrayRecord::request_show() {
  request([](TrayRequests& r) { ++r.show; });
}

void TrayRecord::request_hide() {
  request([](TrayRequests& r) { ++r.hide; });
}

void TrayRecord::request_open(std::string_view section) {
  int64_t now = default_clock()->unix_ms();
  request([&](TrayRequests& r) {
    // The count rises even when the section is the same as before, so a repeated open still shows
    // as a new request.
    ++r.open_n;
    r.open_key = std::string(section);
    r.open_at = now < 0 ? 0 : static_cast<uint64_t>(now);
  });
}

void TrayRecord::request_quit() {
  request([](TrayRequests& r) { ++r.quit; });
}

void TrayRecord::remove() {
  std::optional<std::string> line, kept;
  {
    std::lock_guard lock(mu_);
    // Read the old counters before the file goes, so a later write still continues them.
    line = continue_from_file();
    if (::unlink(tray_file(data_dir_).c_str()) != 0 && errno != ENOENT) {
      kept = fmt::format("трей: {} не удалён: {}", kTrayStateFile, errno_text(errno));
    }
  }
  log_if(line);
  log_if(kept);
}

TrayRequests TrayRecord::requests() const {
  std::lock_guard lock(mu_);
  return req_;
}

void TrayRecord::set_badges(uint64_t comm, uint64_t gw_pending, std::string update_version) {
  std::lock_guard lock(badges_mu_);
  badges_ = BadgeSummary{comm, gw_pending, std::move(update_version)};
}

BadgeSummary TrayRecord::badges() const {
  std::lock_guard lock(badges_mu_);
  return badges_;
}

}  // namespace korvel
