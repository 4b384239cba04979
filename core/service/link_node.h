// What the service side asks of the running link.
//
// The link slot holds a shared reference to a LinkControl once link start has built the
// link node (core/link/node.h), which implements it. The service side (the dispatcher's
// gates, the "state" event, the status answer) only calls the operations below; service
// tests stand in for the node with their own implementation. Link code itself works on
// the concrete node.
//
// Thread safety: every operation may be called from any thread, concurrently; none of
// them may block on the network.
#pragma once

#include <nlohmann/json.hpp>

namespace korvel {

class LinkControl {
 public:
  virtual ~LinkControl() = default;

  // This device's browser counts as locked (the lock flag is set, or a PIN is set,
  // stealth mode is off and the local Cloud exists but is closed). Never fails.
  virtual bool is_browser_locked() = 0;

  // Stealth mode is on. Never fails.
  virtual bool stealth_is_on() = 0;

  // Rewrites link_lock.json and pushes the "link" event of kind "lock". A failure to
  // write the file is not reported.
  virtual void lock_state_save() = 0;

  // Pushes the "stealth" state event.
  virtual void stealth_emit_state() = 0;

  // Rebuilds this device's own record (its name taken from the name cell) and spreads it
  // to the own devices.
  virtual void refresh_own_record() = 0;

  // The short view of the link for the "core_status" answer (its member "link"). Never
  // fails.
  virtual nlohmann::json link_status_text() = 0;

  // Starts the command `type` (a name under a claimed prefix that is no row) on the
  // feature that claims it; false when no such feature runs here.
  virtual bool prefix_command(std::string /*type*/, nlohmann::json /*command*/) { return false; }
};

}  // namespace korvel
