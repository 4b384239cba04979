// Link start: brings up the link of one running core and returns its node.
//
// In order: the home state and the event sink; the device key "link.key" (32 raw bytes,
// 0600, never overwritten: a file of the wrong length is moved aside first, one that
// cannot be read fails link start); the features' registrations (core/link/feature.h);
// the local Cloud object (not opened); the relay
// address check; the endpoint bind (on the UDP port of the last run, kept in "link.port"
// beside the key, unless that port is taken); the id check against "link.id" (the id the key gave
// last time: another one is reported as a "security" journal entry and an error event,
// and the node goes on with the key it has); the state files (see core/link/loaders.h), the
// "device_kind" file and "link_tarni.json" (written from its default when missing); the
// node, handed to the service at once; the router; the feature steps; the Cloud
// thumbnail job on stationary devices; the router slot; the key line of the log; this
// device's own record; the local Cloud opening; the periodic tasks; the link state
// event, the features' start state events (StartStatesWanted) and the lock event; the
// link-ready hook.
//
// Link start fails only when the key cannot be read or written, a feature's registration
// fails (a request kind served twice among them), the relay address is not valid or the
// endpoint does not bind; nothing of the link is handed out then.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/link/feature.h"
#include "core/link/hooks.h"
#include "core/link/node.h"
#include "core/service/service.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

// Settings of link start that the service does not pass: tests set them.
struct LinkStartOptions {
  // The features this node carries (the host's composition root lists them).
  FeatureList features;
  // The ALPNs whose protocols the router registers first, right after the kernel's own, in
  // this order (the composition root's table); the features' other protocols follow in
  // the order the features registered them.
  std::vector<std::string> protocol_order;
  // The node's hooks; empty members get the real ones (core/link/hooks.h).
  LinkHooks hooks;
  std::shared_ptr<Clock> clock;              // nullptr: the runtime's clock
  // The node's environment; nullptr: LinkStartArgs::env, else the process's on the
  // node's clock.
  std::shared_ptr<Environment> env;
  std::function<void(Link)> on_ready_hook;   // the link-ready hook
  // Where the endpoint binds; empty: the endpoint's default (every interface).
  std::vector<p2p::SocketAddr> bind_addrs;
  // The relay and discovery services; nullopt: the build's defaults (with their
  // environment overrides).
  std::optional<std::optional<std::string>> relay_url;
  std::optional<std::optional<std::string>> discovery_url;
  bool dht = true;
};

// The start itself (see the file comment). Runs on the caller's executor.
asio::awaitable<Result<Link>> link_start(LinkStartArgs args, LinkStartOptions options = {});

// The starter the programs pass in CoreOptions.
LinkStarter real_link_starter(LinkStartOptions options = {});

// The "device_kind" file's effect: "phone" and "tablet" always, "server" and "nas" only on
// a headless run; the text is trimmed, letter case matters. Nothing for any other text.
std::optional<std::string> device_kind_file_value(std::string_view text, bool headless);

}  // namespace korvel
