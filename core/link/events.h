// The kernel's typed events, which any feature may subscribe to at attach
// (FeatureSetup::subscribe) and which the kernel or a feature emits on the node
// (LinkNode::emit); see core/link/feature.h for the rules subscribers follow. A feature
// declares the events that only it emits in its own public header.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace korvel {

// The own device `id` is reachable again after it was not (its check came back on line);
// emitted after the kernel's own resumption step was started.
struct DeviceBack {
  std::string id;
};

// The own device `from` sent a "ping" (it is reachable again); emitted before the answer.
struct PingArrived {
  std::string from;
};

// Stealth mode was switched on (`on`) or lifted; emitted on the thread that switched,
// after the security settings were saved.
struct StealthChanged {
  bool on = false;
};

// The "stealth" state event is wanted again: the app asked, or a command was refused
// because stealth mode is on.
struct StealthStateWanted {};

// The device tree was saved; emitted after every save, with no node lock held.
struct TopoSaved {};

// Link start sent the link state event: each feature sends the state events the app
// reads once at start; emitted once, before the lock event.
struct StartStatesWanted {};

// The service's status answer (LinkControl::link_status_text) is being built: a
// subscriber adds its own members to `*status`, valid only while it runs.
struct StatusAsked {
  nlohmann::json* status = nullptr;
};

}  // namespace korvel
