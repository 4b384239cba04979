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

#include "base/error.h"
#include "core/link/feature.h"

namespace korvel {

struct CommandCall;
class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// The feature as the host lists it: its rows, its request kinds and its state.
std::shared_ptr<const Feature> security_feature();

// "unlock" {"pin"}, "pin_setup" {"pin"}, "pin_check" {"pin","purpose"} (emits the answer),
// "link_security" {"id", "retention_days", "auto_lock_min", "pin"} (a task),
// "link_lock" {"id", "locked"} (a task through the launcher).
Status handle_unlock(CommandCall& call);
Status handle_pin_setup(CommandCall& call);
Status handle_pin_check(CommandCall& call);
Status handle_link_security(CommandCall& call);
Status handle_link_lock(CommandCall& call);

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

}  // namespace korvel
