#include "host/tray_state.h"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/diag.h"

namespace korvel {
namespace {

constexpr size_t kMaxTrayFileBytes = 64 * 1024;

struct TrayRecord {
  std::mutex mu;
  TrayRequests req;
  bool continued = false;  // the file of a previous run has been looked at
};

TrayRecord& record() {
  static TrayRecord r;
  return r;
}

struct Badges {
  std::mutex mu;
  BadgeSummary summary;
};

Badges& badges() {
  static Badges b;
  return b;
}

struct Registered {
  std::mutex mu;
  std::optional<std::filesystem::path> dir;
};

Registered& registered() {
  static Registered r;
  return r;
}

std::filesystem::path tray_file(const std::filesystem::path& data_dir) { return data_dir / kTrayStateFile; }

// REQUIRES: r.mu held. Takes over the counters of a previous run once per process. A
// file that does not read is moved aside (the next write would destroy it); the line to
// log is returned, to be written after the lock is released.
std::optional<std::string> continue_from_file(TrayRecord& r, const std::filesystem::path& data_dir) {
  if (r.continued) return std::nullopt;
  r.continued = true;
  std::filesystem::path file = tray_file(data_dir);
  auto text = read_file(file, kMaxTrayFileBytes);
  if (!text) {
    std::error_code ec;
    // No file: a first run, the counters start at 0. One too large to read goes aside.
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
  } else if (auto prev = tray_state_parse(*text)) {
    r.req = std::move(*prev);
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

void log_if(const std::optional<std::string>& line) {
  if (line) diag_log(*line);
}

// REQUIRES: r.mu held.
void write_locked(TrayRecord& r, const std::filesystem::path& data_dir) {
  int64_t now = default_clock()->unix_ms();
  std::string text = tray_state_json(r.req, now < 0 ? 0 : static_cast<uint64_t>(now));
  (void)write_file_atomic(tray_file(data_dir), text);
}

template <class Change>
void request(const std::filesystem::path& data_dir, Change change) {
  TrayRecord& r = record();
  std::optional<std::string> line;
  {
    std::lock_guard lock(r.mu);
    line = continue_from_file(r, data_dir);
    change(r.req);
    write_locked(r, data_dir);
  }
  log_if(line);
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

void tray_state_write(const std::filesystem::path& data_dir) {
  request(data_dir, [](TrayRequests&) {});
}

void tray_request_show(const std::filesystem::path& data_dir) {
  request(data_dir, [](TrayRequests& r) { ++r.show; });
}

void tray_request_hide(const std::filesystem::path& data_dir) {
  request(data_dir, [](TrayRequests& r) { ++r.hide; });
}

void tray_request_open(const std::filesystem::path& data_dir, std::string_view section) {
  int64_t now = default_clock()->unix_ms();
  request(data_dir, [&](TrayRequests& r) {
    ++r.open_n;
    r.open_key = std::string(section);
    r.open_at = now < 0 ? 0 : static_cast<uint64_t>(now);
  });
}

void tray_request_quit(const std::filesystem::path& data_dir) {
  request(data_dir, [](TrayRequests& r) { ++r.quit; });
}

void tray_state_remove(const std::filesystem::path& data_dir) {
  TrayRecord& r = record();
  std::optional<std::string> line;
  {
    std::lock_guard lock(r.mu);
    // Read the old counters before the file goes, so a later write still continues them.
    line = continue_from_file(r, data_dir);
    (void)unlink(tray_file(data_dir).c_str());
  }
  log_if(line);
}

void tray_register_dir(const std::filesystem::path& data_dir) {
  Registered& g = registered();
  std::lock_guard lock(g.mu);
  if (!g.dir) g.dir = data_dir;
}

std::optional<std::filesystem::path> tray_registered_dir() {
  Registered& g = registered();
  std::lock_guard lock(g.mu);
  return g.dir;
}

void tray_request_quit_registered() {
  if (auto dir = tray_registered_dir()) tray_request_quit(*dir);
}

void tray_set_badges(uint64_t comm, uint64_t gw_pending, std::string update_version) {
  Badges& b = badges();
  std::lock_guard lock(b.mu);
  b.summary = BadgeSummary{comm, gw_pending, std::move(update_version)};
}

BadgeSummary tray_badges() {
  Badges& b = badges();
  std::lock_guard lock(b.mu);
  return b.summary;
}

TrayRequests tray_requests() {
  TrayRecord& r = record();
  std::lock_guard lock(r.mu);
  return r.req;
}

void test_tray_state_reset() {
  {
    TrayRecord& r = record();
    std::lock_guard lock(r.mu);
    r.req = {};
    r.continued = false;
  }
  tray_set_badges(0, 0, {});
  Registered& g = registered();
  std::lock_guard lock(g.mu);
  g.dir.reset();
}

}  // namespace korvel
