// Command rows of the user interface for own devices and the app on screen: "link_ping",
// "link_qr", "link_remove", "ui_active", "ui_focus", "app_resume", and the pairing text
// that code routing hands over. Each runs on the thread "korvel-core" and reports only by
// events; with a link that is not a link node (a test stand-in) they answer that the
// command is not supported.
#pragma once

#include <string>

#include "base/error.h"

namespace korvel {

struct CommandCall;

Status cmd_link_ping(CommandCall& call);
Status cmd_link_qr(CommandCall& call);
Status cmd_link_remove(CommandCall& call);
Status cmd_ui_active(CommandCall& call);
Status cmd_ui_focus(CommandCall& call);
Status cmd_app_resume(CommandCall& call);

// Starts the pairing task for a scanned or typed pairing text. REQUIRES: the link started.
Status start_pairing(CommandCall& call, std::string text);

}  // namespace korvel
