// Handlers of the link's own state commands: "link_state" (the link state event, then the
// lock state). "core_status" reaches the link through LinkControl::link_status_text.
#pragma once

#include "base/error.h"

namespace korvel {

struct CommandCall;

// Publishes the link state event and saves the lock state; nothing before the link.
Status cmd_link_state(CommandCall& call);

}  // namespace korvel
