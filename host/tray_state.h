// The tray's request record and its file link_tray.json, and the badge summary: the
// state of one tray, kept by a TrayRecord for one data directory.
//
// link_tray.json (in the data directory): one compact JSON object, keys sorted:
//   {"hide":H,"open":{"at":MS,"key":"K","n":N},"quit":Q,"show":S,"ts":MS}
// hide/quit/show/open.n count requests; open.key is the section of the latest open
// request ("" before one), open.at its time in Unix ms (0 before one); ts is the time of
// the write (0 before 1970). The browser's privileged script polls the file, acts on any
// change of a counter, and counts the tray as alive while ts is under 10 s old.
//
// Because the reader acts on any difference, the counters continue from the file a
// previous run left (read once, on the first operation of the record) instead of
// restarting at 0, which a browser that saw larger values would take for requests. A
// file that does not read is moved aside as link_tray.json.broken-<unix ms> (with a
// diagnostic line) and the counters start at 0.
//
// The file is saved through the state files' one writer (core/link/state_writer.h), which
// replaces it atomically and keeps two writes from interleaving. Write and delete failures
// are logged and otherwise ignored: the next periodic write tries again.
//
// Thread safety: every member may be called from any thread. The request record is
// guarded by the record's lock, held only to change or copy it (never across the write);
// the badge summary by its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kTrayStateFile = "link_tray.json";

struct TrayRequests {
  uint64_t show = 0;
  uint64_t hide = 0;
  uint64_t quit = 0;
  uint64_t open_n = 0;
  std::string open_key;
  uint64_t open_at = 0;

  bool operator==(const TrayRequests&) const = default;
};

struct BadgeSummary {
  uint64_t comm = 0;
  uint64_t gw_pending = 0;
  std::string update_version;

  bool operator==(const BadgeSummary&) const = default;
};

class TrayRecord {
 public:
  explicit TrayRecord(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  TrayRecord(const TrayRecord&) = delete;
  TrayRecord& operator=(const TrayRecord&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Rewrites link_tray.json from the record with ts = now.
  void write();
  void request_show();
  void request_hide();
  void request_open(std::string_view section);
  void request_quit();
  // Deletes link_tray.json; a missing file is fine.
  void remove();

  // A copy of the record (after it has been continued from a file, if it was).
  TrayRequests requests() const;

  void set_badges(uint64_t comm, uint64_t gw_pending, std::string update_version);
  BadgeSummary badges() const;

 private:
  template <class Change>
  void request(Change change);
  // REQUIRES: mu_ held.
  std::optional<std::string> continue_from_file();

  const std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  TrayRequests req_;
  bool continued_ = false;  // the file of a previous run has been looked at
  mutable std::mutex badges_mu_;
  BadgeSummary badges_;
};

// The file text for `r` written at `ts_ms`.
std::string tray_state_json(const TrayRequests& r, uint64_t ts_ms);

// The counters a previous run left in `text`; nothing when it is not such a file.
std::optional<TrayRequests> tray_state_parse(std::string_view text);

}  // namespace korvel
