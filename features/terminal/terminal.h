// The remote terminal: shells on own devices over "korvel/term/1" (SSH on the link
// stream) and on SSH hosts over TCP, and the switch that allows incoming access.
#pragma once

#include <memory>

#include "core/link/feature.h"

namespace korvel {

std::shared_ptr<const Feature> terminal_feature();

}  // namespace korvel
