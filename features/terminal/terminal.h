// The remote terminal: shells on own devices over "korvel/term/1" (SSH on the link
// stream) and on SSH hosts over TCP, and the switch that allows incoming access.
//
// What other features reach through the node (LinkNode::published<TerminalApi>(), null
// when the terminal is not in the build). Every call may run on any thread; it takes the
// terminal's session locks one at a time for a short copy.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/link/feature.h"

namespace korvel {

class LinkNode;

class TerminalApi {
 public:
  virtual ~TerminalApi() = default;
  // The open sessions of both directions for the title bar: {"sessions": [...]}.
  virtual nlohmann::json sessions_json(LinkNode& node) const = 0;
};

std::shared_ptr<const Feature> terminal_feature();

}  // namespace korvel
