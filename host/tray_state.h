// The tray's request record and its file link_tray.json, the badge summary, and the
// registered tray directory: process-wide state of the tray module.
//
// link_tray.json (in the data directory): one compact JSON object, keys sorted:
//   {"hide":H,"open":{"at":MS,"key":"K","n":N},"quit":Q,"show":S,"ts":MS}
// hide/quit/show/open.n count requests; open.key is the section of the latest open
// request ("" before one), open.at its time in Unix ms (0 before one); ts is the time of
// the write (0 before 1970). The browser's privileged script polls the file, acts on any
// change of a counter, and counts the tray as alive while ts is under 10 s old.
//
// Because the reader acts on any difference, the counters continue from the file a
// previous run left (read once, on the first operation of the process) instead of
// restarting at 0, which a browser that saw larger values would take for requests. A
// file that does not read is moved aside as link_tray.json.broken-<unix ms> (with a
// diagnostic line) and the counters start at 0.
//
// The file is replaced atomically (sibling temporary file and rename). Write and delete
// failures are ignored: the next periodic write tries again.
//
// Thread safety: every function may be called from any thread. The request record is
// guarded by the tray state lock, held for the whole write so that writes never
// interleave; the badge summary by its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Rewrites link_tray.json from the record with ts = now.
void tray_state_write(const std::filesystem::path& data_dir);
void tray_request_show(const std::filesystem::path& data_dir);
void tray_request_hide(const std::filesystem::path& data_dir);
void tray_request_open(const std::filesystem::path& data_dir, std::string_view section);
void tray_request_quit(const std::filesystem::path& data_dir);
// Deletes link_tray.json; a missing file is fine.
void tray_state_remove(const std::filesystem::path& data_dir);

// Registers the directory unless one is registered already (the first one stays).
void tray_register_dir(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> tray_registered_dir();
// tray_request_quit on the registered directory; nothing when none is registered.
void tray_request_quit_registered();

void tray_set_badges(uint64_t comm, uint64_t gw_pending, std::string update_version);
BadgeSummary tray_badges();

// A copy of the record (after it has been continued from a file, if it was).
TrayRequests tray_requests();

// The file text for `r` written at `ts_ms`.
std::string tray_state_json(const TrayRequests& r, uint64_t ts_ms);

// The counters a previous run left in `text`; nothing when it is not such a file.
std::optional<TrayRequests> tray_state_parse(std::string_view text);

// Tests only: forgets the record, the continuation, the badges and the registered
// directory, as in a fresh process.
void test_tray_state_reset();

}  // namespace korvel
