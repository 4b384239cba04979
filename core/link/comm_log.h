// The communication log `comm.log`: a plain-text diary of what the messenger does on the
// network (deliveries, connections, announcements, queued requests, syncs). It is written
// for support and for the user, never read back by the system.
//
// File format: one line per call, "{local time} {text}\n", the time as "dd.mm HH:MM:SS.mmm"
// (no year, no zone). Control characters of the text (texts of peers end up here) are
// escaped ("\n", "\r", "\t", "\xNN", "\u00NN" for C1), invalid UTF-8 is replaced, so one
// call is always one physical line. The file lives in the link data directory, mode 0600.
// Once more than 2 MiB were written the file is renamed to `comm.log.1` (replacing an older
// one, also 0600) before the next line; the size is known only after the first open, so a
// large file left by an earlier run is rotated at the second line.
//
// Every line is also echoed to the diagnostic log as "comm: {}", except those that carry
// «я на связи» (the announcements, which would flood the live log).
//
// Thread safety: comm_log may be called from any thread or task, also from blocking code;
// it takes the node's log mutex only for the rotation check, the open and one write, and
// never fails towards the caller (a line that cannot be written is lost).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

class LinkNode;

inline constexpr uint64_t kCommLogRotateBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kCommLogName = "comm.log";
inline constexpr std::string_view kCommLogOldName = "comm.log.1";
// Lines that contain it are not echoed to the diagnostic log.
inline constexpr std::string_view kCommLogQuiet = "«я на связи»";
// The file holds text only, older versions' lines as well, so the diagnosis can tell a
// notification's line from a message's by nothing but this word, which each one carries.
inline constexpr std::string_view kCommLogNoticeWord = "уведомление";

// The open file of one node's communication log and the bytes it holds as far as this
// process knows. Owned by the node; only comm_log touches it.
class CommLogFile {
 public:
  CommLogFile() = default;
  ~CommLogFile();
  CommLogFile(const CommLogFile&) = delete;
  CommLogFile& operator=(const CommLogFile&) = delete;

  // Appends `line` (already terminated) to `dir`/comm.log, rotating first when due.
  void append(const std::filesystem::path& dir, std::string_view line);

 private:
  std::mutex mu_;
  int fd_ = -1;
  uint64_t written_ = 0;
};

// "dd.mm HH:MM:SS.mmm" of `unix_ms` in the local time zone (TZ).
std::string comm_log_stamp(int64_t unix_ms);
// The text with control characters escaped and invalid UTF-8 replaced.
std::string comm_log_escape(std::string_view text);

// Appends one line to the node's communication log and echoes it (see above).
void comm_log(LinkNode& node, std::string_view text);

// How delivery lines name a contact: "«nick»", or "«nick» (член Семьи: relation)" for a
// verified family member; "?" stands for a missing nick or relation.
std::string contact_label(const nlohmann::json& contact);

// Delivery priority of a device (lower first; 9: no fresh status).
using DevicePriority = std::function<uint8_t(std::string_view device_id)>;
// "{short id} {origin} {reach}" per device, joined by ", ": the origin from the contact's
// "devices" ("из QR" when not listed there, "Veko", "Mirel (push есть|нет)", "из Семьи"),
// the reach "на связи" when the priority is below 9, else "не на связи".
std::string device_reach_summary(const nlohmann::json& contact, const std::vector<std::string>& device_ids,
                                 const DevicePriority& priority);

}  // namespace korvel
