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

// This device is back after an absence: the app returned to the screen after
// kAwayReconnectMs or more (core/link/screen.h), or a push woke it. Connections opened
// before may be dead: they are opened again (`own_devices`: those to own devices too),
// and the throttled announcement may go at once. Emitted just before the ScreenBack that
// follows, so that what it sets off runs on the new connections.
struct BackFromAway {
  std::string reason;  // for the log line of the reconnection
  bool own_devices = false;
};

// The app is on screen or its window got the focus, or a push woke this device: the
// contacts hear from it (the announcement, which keeps its own throttle), and own devices
// are asked for chat changes (`sync_chats`) and sent the contact list (`sync_contacts`).
struct ScreenBack {
  std::string reason;  // for the log lines of the announcement
  bool sync_chats = false;
  bool sync_contacts = false;
};

// The media connections and terminal sessions with the own device `device_id` end: it was
// removed from the tree or forgotten. An empty id: those with every device end (this
// device was removed on another own device, or stealth mode came on).
struct DeviceSessionsEnd {
  std::string device_id;
};

// This device was removed on another own device and has no owner left; emitted once its
// links were dropped and its tree saved.
struct OwnerLost {};

// The shared settings of own devices were read at link start or took changes made on
// another own device: a name set there for this device is adopted here.
struct SharedSettingsRead {};

// The shared state of own devices changed on this device (a shared setting, the contacts,
// the family): the notice about own devices that have not caught up is renewed.
struct SharedStateChanged {};

// Link start sent the link state event: each feature sends the state events the app
// reads once at start; emitted once, before the lock event.
struct StartStatesWanted {};

// The service's status answer (LinkControl::link_status_text) is being built: a
// subscriber adds its own members to `*status`, valid only while it runs.
struct StatusAsked {
  nlohmann::json* status = nullptr;
};

}  // namespace korvel
