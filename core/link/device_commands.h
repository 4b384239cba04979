// The link kernel's command rows: own devices and the app on screen ("link_state",
// "link_ping", "link_qr", "link_remove", "ui_active", "ui_focus", "app_resume") and the
// codes the user types or scans ("qr_scanned", "use_code", "comm_add", "gw_join"), whose
// pairing texts start the pairing task. Each handler runs on the thread "korvel-core" and
// reports only by events; with a link that is not a link node (a test stand-in) it
// answers that the command is not supported. The rows are link_command_rows()
// (core/link/feature.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"

namespace korvel {

struct CommandCall;
class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// Publishes the link state event and saves the lock state; nothing before the link.
Status cmd_link_state(CommandCall& call);
Status cmd_link_ping(CommandCall& call);
Status cmd_link_qr(CommandCall& call);

// Starts the pairing task for a scanned or typed pairing text. REQUIRES: the link started.
Status start_pairing(CommandCall& call, std::string text);

}  // namespace korvel
