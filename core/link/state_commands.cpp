/*
 * Handles the link state command: without a link it succeeds at once, without a node it still
 * saves the lock state.
 */
#include "core/link/state_commands.h"

#include "core/service/dispatch.h"
#include "core/link/link_state.h"
#include "core/link/node.h"

namespace korvel {

Status cmd_link_state(CommandCall& call) {
  if (!call.link) return {};
  if (Link node = link_node_of(call.link)) publish_link_state(*node);
  call.link->lock_state_save();
  return {};
}

}  // namespace korvel
