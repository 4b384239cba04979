// The PIN, the browser lock and the security settings of this device.
//
// A PIN protects the browser and the local Cloud: the Cloud's master key is wrapped under
// a key derived from the PIN, so the first PIN creates the Cloud and a right PIN opens it.
// When the browser counts as locked and when a lock is hard is the kernel's rule
// (core/link/lock_state.h), as are the lock file and the saving of the settings. A hard lock is lifted only from another own device, never with the PIN; a
// device without paired devices keeps the PIN as its way back. Locking this device when
// neither a PIN nor a paired device could lift the lock is refused.
//
// Wrong PINs (unlock, PIN check, stealth mode's PIN) meet a growing pause: the first four
// are answered at once, from the fifth on no PIN is checked for 60 s, doubling with each
// further wrong PIN up to an hour. A right PIN ends the pause count. Every check goes
// through pin_counted_check (features/security/security.h), so all of them share one
// count. The count lives in memory on the monotonic clock; while stealth mode is on it is
// also kept in the stealth record with a wall-clock end, so that a restart does not
// reset it and setting the clock forward does not shorten it.
//
// Locking: the security settings lock is held only for a copy or one group of writes,
// never across key derivation, vault work, a file write, an event or a network wait.
// Every operation may be called from any worker thread; the PIN operations derive an
// Argon2id key (tens of milliseconds) on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/link/lock_state.h"
#include "core/link/sec.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;
// Wrong-PIN pause of this device (unlock, PIN check): counts wrong PINs in a row and
// refuses checks until `wait_until` on the monotonic clock.
struct PinPause {
  // Held across one whole check (pause test, key derivation, count), so that concurrent
  // wrong PINs count one by one and none slips past a pause that another just started.
  std::mutex check_mu;
  std::mutex mu;
  uint32_t fails = 0;
  MonoTime wait_until{};
};

// The security feature's state on one node.
struct SecurityState {
  PinPause pin_pause;
  // Whether the lock flag was set by this device's own "link_lock" (1) or by another own
  // device (0) during this run; -1 before either.
  std::atomic<int> locked_here{-1};
};

// Texts of this module that callers and tests compare.
inline constexpr std::string_view kPinFormText = "PIN — 6 цифр";
inline constexpr std::string_view kPinSetText = "PIN уже задан";
inline constexpr std::string_view kPinNotSetText = "PIN не задан";
inline constexpr std::string_view kPinStealthRemoveText = "в режиме невидимки PIN убрать нельзя";
inline constexpr std::string_view kPinChangeClosedText =
    "PIN можно сменить, когда браузер на этом устройстве разблокирован";
inline constexpr std::string_view kUnlockStealthText = "режим невидимки — PIN вводится в строке адреса";
inline constexpr std::string_view kUnlockHardText =
    "Устройство заблокировано — разблокируйте его с другого своего устройства";
inline constexpr std::string_view kUnlockNoPinText = "PIN не задан — разблокируйте с другого своего устройства";
inline constexpr std::string_view kPinPurposeText = "назначение проверки PIN";
inline constexpr std::string_view kLockNoWayBackText =
    "Блокировку нечем будет снять: PIN не задан и других своих устройств нет";

// ---- pure rules ------------------------------------------------------------------------

// The PIN trimmed of ASCII white space at both ends.
std::string_view pin_trim(std::string_view pin);
// Exactly six ASCII digits.
bool pin_form_valid(std::string_view trimmed);
// 1 to 24 bytes of "a" to "z" and "_".
bool pin_purpose_valid(std::string_view purpose);

// Seconds no PIN is checked after `fails` wrong PINs in a row: 0 up to four, then
// min(60 × 2^min(fails − 5, 6), 3600).
uint32_t pin_pause_seconds(uint32_t fails);
// Whole seconds left of the pause (rounded up), 0 when none. Takes the pause lock.
uint32_t pin_pause_left(PinPause& pause, MonoTime now);
// Counts one wrong PIN and starts the pause it earns; returns that pause in seconds.
uint32_t pin_pause_fail(PinPause& pause, MonoTime now);
// A right PIN: the count starts over.
void pin_pause_reset(PinPause& pause);
// «неверный PIN — следующая попытка через {} с», kind kLimit.
Error pin_pause_error(uint32_t seconds);
// Whole seconds left of this node's pause, 0 when none.
uint32_t pin_pause_now(LinkNode& node);

// ---- operations on the node --------------------------------------------------------------

// Sets, changes or removes the PIN (an empty trimmed PIN removes it) and stores the
// retention days (≤ 3650) and auto-lock minutes (≤ 1440) that are given. Nothing changes
// when it fails.
Status security_apply(LinkNode& node, std::optional<uint32_t> retention_days, std::optional<uint32_t> auto_lock_min,
                      std::optional<std::string_view> pin);

// "pin_setup": «PIN уже задан» when one is set, else security_apply with the PIN only.
Status cmd_pin_setup(LinkNode& node, std::string_view pin);

// "unlock": the PIN typed at browser entry. A right PIN clears the lock and opens (or
// creates) the Cloud. When the security settings hold no PIN (they were lost) but the
// closed Cloud has a PIN copy, a right PIN for that copy opens the Cloud and becomes the
// settings' PIN again.
Status pin_unlock(LinkNode& node, std::string_view pin);

// "pin_check": {"type":"pin_ok","purpose":purpose} for a right PIN; changes nothing.
Result<nlohmann::json> cmd_pin_check(LinkNode& node, std::string_view pin, std::string_view purpose);

// Locks or unlocks this device's browser: for this device's own "link_lock" and for the
// "lock" request of another own device. A lock closes the Cloud; an unlock opens it
// through the device copy when there is one (never asks for the PIN).
void browser_lock_set(LinkNode& node, bool lock, std::string_view by);

// Whether the lock flag was set on this device itself, where this run knows it.
std::optional<bool> lock_set_here(LinkNode& node);

// "link_lock" for any own device: this one directly, another one through the own-device
// request {"t":"lock","locked":lock,"by":this device's name}; reports only by events
// (an error event, or a toast ««{}»: браузер заблокирован/разблокирован»).
asio::awaitable<void> device_lock_task(Link node, std::string device_id, bool lock);

// Serves the "lock" request of another own device: "locked" locks only when it is the
// JSON true, "by" is a text (else empty; cleaned and bounded as a peer's text). Answers
// {"ok": true}. REQUIRES: the caller checked that the sender is a paired own device.
nlohmann::json link_lock_serve(LinkNode& node, const nlohmann::json& request);

}  // namespace korvel
