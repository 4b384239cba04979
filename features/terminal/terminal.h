// The remote terminal: shells on own devices over "korvel/term/1" (SSH on the link
// stream) and on SSH hosts over TCP, and the switch that allows incoming access.
//
// The title bar reads the open sessions through the source the terminal publishes for it
// (NotifyTerminalSource, features/notify/notify_ports.h). Every call may run on any
// thread; it takes the terminal's session locks one at a time for a short copy.
#pragma once

#include <memory>

#include "core/link/feature.h"

namespace korvel {

class LinkNode;

std::shared_ptr<const Feature> terminal_feature();

}  // namespace korvel
