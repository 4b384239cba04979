/*
 * Builds the link node, saves its traffic counters when it ends, and passes events on. Text events
 * go through EventSink to the features' taps and then to the output; typed events reach
 * subscribers through FeatureEvents. The LinkControl methods mostly hand over to free functions or
 * to a published interface. Exceptions from taps and the output are swallowed, so they do not
 * reach the sender.
 */
#include "core/link/node.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/json.h"
#include "core/link/link_state.h"
#include "core/link/lock_state.h"
#include "core/link/own_record.h"
#include "core/link/prefix_commands.h"
#include "core/service/dispatch.h"

namespace korvel {
// Without taps the pointer stays null, and emit goes straight to the output.
EventSink::EventSink(SharedSink output, std::vector<FeatureEventTap> taps)
    : output_(std::move(output)),
      taps_(taps.empty() ? nullptr : std::make_shared<const std::vector<FeatureEventTap>>(std::move(taps))) {}

void EventSink::emit(std::string text) const {
  if (taps_) {
    // One listening tap is enough to have the text parsed; after that the event goes to each tap
    // that names its type, listening or not.
    const bool listened = std::ranges::any_of(*taps_, [](const FeatureEventTap& t) { return t.listening && t.listening(); });
    std::optional<nlohmann::json> event;
    if (listened) {
      // Text that does not parse, or has no "type", skips the taps but still goes to the output.
      if (auto parsed = json::parse(text)) event = std::move(*parsed);
    }
    const std::optional<std::string> type =
        event ? json::member_as<std::string>(*event, "type") : std::optional<std::string>{};
    if (type) {
      for (const FeatureEventTap& tap : *taps_) {
        if (!tap.see || std::ranges::find(tap.types, *type) == tap.types.end()) continue;
        try {
          tap.see(*event);
        } catch (...) {
          // A tap never stops the event on its way to the user interface.
        }
      }
    }
  }
  SharedSink out = output_;
  if (out && *out) {
    try {
      (*out)(std::move(text));
    } catch (...) {
      // The sink never fails towards its caller.
    }
  }
}

// Members are initialised in the order the class declares them, not the order written here. The
// default environment relies on this: it uses the member `clock`, which must be declared before
// `env`, as p.clock has been moved from by then.
LinkNode::LinkNode(LinkNodeParts&& p)
    : endpoint(std::move(p.endpoint)),
      name_cell(p.name_cell ? std::move(p.name_cell) : std::make_shared<NameCell>()),
      name_sender(std::move(p.names)),
      sink(std::move(p.sink)),
      data_dir(std::move(p.data_dir)),
      recv_dir(std::move(p.recv_dir)),
      cloud_dir(std::move(p.cloud_dir)),
      peers(std::move(p.peers)),
      topo(std::move(p.topo)),
      sec(std::move(p.sec)),
      tarni(std::move(p.tarni)),
      vault(std::move(p.vault)),
      executor(std::move(p.executor)),
      stats(p.features.stats ? std::move(p.features.stats) : std::make_shared<NetStats>()),
      on_ready_hook(std::move(p.on_ready_hook)),
      clock(p.clock ? std::move(p.clock) : default_clock()),
      env(p.env ? std::move(p.env) : std::make_shared<ProcessEnvironment>(clock)),
      protocols(std::move(p.protocols)),
      code_routes(std::move(p.code_routes)),
      known_peers(std::move(p.known_peers)),
      feature_states_(std::move(p.feature_states)),
      interfaces_(std::move(p.interfaces)),
      events_(std::move(p.events)),
      hooks_(std::move(p.hooks)) {
  server_conns.env = env;
}

LinkNode::~LinkNode() {
  // An exception leaving a destructor would end the process.
  try {
    if (stats) drop_failure(*env, netstats_save(*stats), "теряется лишь счёт трафика после прошлой записи");
  } catch (...) {
    // A failed last save loses only what the periodic save had not written yet.
  }
}

// Returns a copy, so the caller runs a hook after the lock is released.
LinkHooks LinkNode::hooks() const {
  std::lock_guard lock(hooks_mu_);
  return hooks_;
}

void LinkNode::set_hooks(LinkHooks hooks) {
  std::lock_guard lock(hooks_mu_);
  hooks_ = std::move(hooks);
}

// The constructor is private, so std::make_shared could not call it. The node must be owned by a
// shared_ptr, since shared_from_this throws without one.
Link LinkNode::create(LinkNodeParts parts) { return Link(new LinkNode(std::move(parts))); }

// The qualifier selects the free function; the bare name would find this member, which takes no
// argument.
bool LinkNode::is_browser_locked() { return korvel::is_browser_locked(*this); }

bool LinkNode::stealth_is_on() {
  std::lock_guard lock(sec_mu);
  return sec.stealth.has_value();
}

void LinkNode::lock_state_save() { korvel::lock_state_save(*this); }

void LinkNode::stealth_emit_state() { emit(StealthStateWanted{}); }

void LinkNode::refresh_own_record() { korvel::refresh_own_record(shared_from_this()); }

nlohmann::json LinkNode::link_status_text() { return korvel::link_status_text(*this); }

void stealth_changed(const Link& node, bool on) { node->emit(StealthChanged{on}); }

// `event` must point to the type the subscribers in `list` were registered for, since the pointer
// carries no type. A std::exception from one is logged and the next still runs.
void FeatureEvents::call_each(const std::vector<Erased>& list, const Link& node, const void* event, const char* type) {
  for (const Erased& subscriber : list) {
    try {
      subscriber(node, event);
    } catch (const std::exception& e) {
      node->env->log(fmt::format("link: ошибка в подписчике события {}: {}", type, e.what()));
    }
  }
}

// False means no feature published a runner, and the command was not started.
bool LinkNode::prefix_command(std::string type, nlohmann::json command) {
  const auto* runner = published<PrefixCommandRunner>();
  if (!runner) return false;
  runner->start(shared_from_this(), std::move(type), std::move(command));
  return true;
}

// A null `control` also gives null.
Link link_node_of(const std::shared_ptr<LinkControl>& control) {
  return std::dynamic_pointer_cast<LinkNode>(control);
}

Result<Link> command_node(const CommandCall& call) {
  Link node = link_node_of(call.link);
  if (!node) return fail(unsupported_command(call.name));
  return node;
}

}  // namespace korvel
