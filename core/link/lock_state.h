// The browser lock as the kernel sees it: the lock test of the command gate and the
// browser proxy, the lock file and its event, the retention purge and saving the
// security settings. Setting and lifting the lock and the PIN belong to the security
// feature (features/security).
//
// The browser counts as locked when the lock flag is set ("locked", by this device's own
// "link_lock" or from another own device), or when a PIN is set, stealth mode is off and
// the Cloud exists but is closed. A lock is hard when it is set, some device of the owner
// is stationary (this one, or a record of the tree not marked removed) and another paired
// own device exists that could lift it.
//
// Files:
//   link_lock.json  compact {"at": Unix ms, "locked": bool, "stealth": bool}, rewritten
//                   whole on every change of the lock or Cloud state; the tray and the
//                   browser's privileged script read it.
//   link_sec.json   the security settings (core/link/sec.h), 0600.
// Both go through the state files' one writer (core/link/state_writer.h).
// Event after every lock-file write: {"by","hard","kind":"lock","last","locked","pin",
// "pin_len","remote","setup":false,"stealth","tarni","type":"link"}, and beside these, for
// the pages: "by_here" (the lock was set on this device itself: the security feature knows
// it for a lock of this run, else the lock's name is this device's and no other own
// device's), "hard_if_locked" (a lock
// set now would be hard: the person is told before locking that only another own device
// will lift it), "wait_s" (seconds left of the pause after wrong PINs, 0 when none, so
// that a login opened during the pause shows it) and "idle_min" (the browser waits for the
// PIN because nobody touched the computer for that many minutes, the idle lock; 0 for any
// other lock and when open) and "device_copy" (the Cloud's key file holds this device's own
// copy of the master key, so the Cloud opens at start without the PIN).
//
// The security settings lock is held only for a copy, never across a file write, an
// event or a log line. Every operation may be called from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/link/sec.h"

namespace korvel {

class LinkNode;

// What the feature that sets the lock and checks PINs knows beside the settings, published
// by it (absent from a build without it: no pause, and the lock's name decides "by_here").
class LockNotes {
 public:
  virtual ~LockNotes() = default;
  // Seconds left of the pause after wrong PINs, 0 when none.
  virtual uint32_t pause_left(LinkNode& node) const = 0;
  // Whether the lock flag was set on this device itself; none where it does not know
  // (set before this run of the core).
  virtual std::optional<bool> locked_here(LinkNode& node) const = 0;
};

// The lock is hard (see the file comment).
bool lock_is_hard(const Sec& sec, bool any_stationary, bool has_other_device);

// Another own device is paired.
bool has_other_device(LinkNode& node);
// The lock of `sec` is hard now (asks the hardware only when the lock is set).
bool hard_lock_now(LinkNode& node, const Sec& sec);

// The lock test of the command gate and the browser proxy. Holds the security lock while
// it looks at the Cloud's key file and open state.
bool is_browser_locked(LinkNode& node);

// Writes link_lock.json and sends the lock event, both from one view of the state. A
// failed write is logged.
void lock_state_save(LinkNode& node);

// The lock file object and the lock event for a copy of the settings and the Cloud's
// state (what lock_state_save writes and sends).
struct LockView {
  bool pin_set = false;
  bool locked = false;        // the file's "locked"
  bool remote = false;        // the lock flag itself
  bool hard = false;
  bool last = false;
  bool stealth = false;
  bool cloud_open = false;
  bool by_here = false;         // the lock was set on this device
  bool hard_if_locked = false;  // a lock set now would be hard
  uint32_t wait_s = 0;          // the pause after wrong PINs
  uint32_t idle_min = 0;        // the idle lock's minutes without input
  bool device_copy = false;     // the key file holds this device's own copy of the master key
  std::string by;               // "locked_by"
  std::optional<uint8_t> pin_len;
};
LockView lock_view(LinkNode& node);
nlohmann::ordered_json lock_file_json(const LockView& view, uint64_t at_ms);
nlohmann::json lock_event_json(const LockView& view);

// Prunes the journal and the receive folder's plain files older than the retention days;
// nothing when 0. Every failure is skipped silently.
void retention_purge(LinkNode& node);

// Saves the security settings to link_sec.json (atomically, 0600). A failure is logged
// and journaled ("security"); the settings in memory stay as they are.
void sec_save(LinkNode& node);

}  // namespace korvel
