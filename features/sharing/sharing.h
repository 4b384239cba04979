// Contact sharing: passing one contact's card to another contact only after the person
// passed on consents (once, or by a remembered rule), the introduction of the shared
// contact on the recipient's device, late answers and reminders; and the shared state of
// this user's own devices (device names as last-writer-wins registers, the shared-state
// stamp, the devices that have not caught up and the notice about them).
//
// Store document `comm_shares` {"out":{sid:{to,whom,ts}}, "in":{sid:{from,nick,who,ts,told}},
// "late":{sid:{from,req,ts}}}; every read-modify-write runs under the node's shares lock
// (one per node, never held across a wait, an event or another lock).
//
// The chat reaches this feature through ChatSharingApi, the postman through
// PostmanSharingApi, the kernel through the node's hooks; features above the chat (the
// boxes) call the functions below.
#pragma once

#include <string_view>

#include "core/link/feature.h"

namespace korvel {

class LinkNode;

// The feature as the host lists it: "comm_share_contact", "comm_share_answer", "link_rename".
std::shared_ptr<const Feature> sharing_feature();

// Marks the "share" line of the share `share_id` in the recipient's conversation "sent"
// (the ask reached the shared person). A share whose recipient cannot be found changes
// nothing and emits nothing. Blocks on store work: call it off the runtime's workers.
void share_set_chat_state(LinkNode& node, std::string_view share_id);

}  // namespace korvel
