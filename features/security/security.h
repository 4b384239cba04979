// The security feature: the PIN, the browser lock and the security settings of this
// device, as commands of the user interface ("unlock", "pin_setup", "pin_check",
// "link_security", "link_lock") and as the own-device requests that carry them to another
// device ("lock", "security"). The rules themselves are in features/security/pin.h; when
// the browser counts as locked is the kernel's (core/link/lock_state.h).
//
// Each command handler runs on the thread "korvel-core" and reports only by events. With a
// link that is not a link node (a test stand-in) they answer that the command is not
// supported.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/link/feature.h"
#include "core/pin_kdf.h"

namespace korvel {

struct CommandCall;
class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// The feature as the host lists it: its rows, its request kinds and its state.
std::shared_ptr<const Feature> security_feature();

// Its rows: "unlock" {"pin"} (during a pause after wrong PINs it also emits
// {"type":"pin_wait","purpose":"unlock","wait_s":seconds left} and the lock state, which
// carries the pause too), "pin_setup" {"pin"}, "pin_check" {"pin","purpose"} (emits the
// answer). A PIN refused while a pause runs ("unlock", "pin_check") is the error event
// with "wait_s", the seconds left, beside its text. "link_security" {"id",
// "retention_days", "auto_lock_min", "pin"} (a task), "link_lock" {"id", "locked"} (a
// task through the launcher).

// The settings that "link_security" and the request "security" carry: each given only
// when the value is a non-negative integer (saturated to 32 bits) or, for "pin", a text.
struct SecurityArgs {
  std::optional<uint32_t> retention_days;
  std::optional<uint32_t> auto_lock_min;
  std::optional<std::string> pin;
};
SecurityArgs security_args_read(const nlohmann::json& object);
// {"t":"security","retention_days":n|null,"auto_lock_min":n|null,"pin":text|null}.
nlohmann::json security_request_json(const SecurityArgs& args);

// Applies the settings on this device (the id is this device's) or sends them to the own
// device `device_id`; a toast on success, an error event otherwise.
asio::awaitable<void> link_security_task(Link node, std::string device_id, SecurityArgs args);

// Serves the request "security" of another own device: security_apply with what it gives.
Result<nlohmann::json> link_security_serve(LinkNode& node, const nlohmann::json& request);

// The idle lock: called with how long the user has been idle at this computer (by the
// power watch: since the last input, or since the desktop said idle). Once that
// reaches the auto-lock minutes of the security settings (0: never) it closes the local
// Cloud and marks it to stay closed until the PIN ("pin_required"): the browser then waits
// for the PIN, which lifts this lock on any device, unlike the lock of "link_lock". Only
// with a PIN set and outside stealth mode. True when the minutes are reached and the
// browser is locked now, by this call or before.
bool idle_lock(LinkNode& node, MonoDuration idle_for);

// What the feature offers the others, found on the node as published<SecurityApi>().
class SecurityApi {
 public:
  virtual ~SecurityApi() = default;
  // idle_lock above.
  virtual bool idle_lock(LinkNode& node, MonoDuration idle_for) const = 0;
};

// The outcome of one PIN check that was made or refused by a pause.
struct PinAttempt {
  bool right = false;
  bool paused = false;   // refused without a check: a pause runs
  uint32_t wait_s = 0;   // not right: whole seconds until the next check (0: none)
  std::optional<PinCheck> check;  // right: the derived key material
};

// The one PIN check of this device, shared by every PIN entry (unlock, PIN check, stealth
// mode and the requests through which another own device lifts it). Serialised per node:
// the pause test, the Argon2 check and the count happen under one lock. A pause is the
// longer of the in-memory monotonic one and, while stealth mode is on, the wall-clock
// end kept in the stealth record; a wrong PIN counts in both and a right one clears both
// (the stealth record is saved). `pin` is checked as given. Fails «PIN не задан» without a
// PIN, or with the verifier's own failure other than a wrong PIN.
Result<PinAttempt> pin_counted_check(LinkNode& node, std::string_view pin);
// The attempt as the commands answer it: the key material for a right PIN, else the pause
// error or «неверный PIN» with the pause it started.
Result<PinCheck> pin_attempt_answer(Result<PinAttempt> attempt);

}  // namespace korvel
