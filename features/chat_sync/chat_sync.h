// Chat sync: keeps the conversations of one user's own devices equal. Every write of a
// conversation is stamped (the chat calls this feature through ChatSyncApi); a task sends
// each paired own device, that is not a headless server, what this device wrote since
// that device's mark, in "chat_sync" requests of "korvel/link/1"; the receiver merges and
// synchronises back. Group conversations take no part.
//
// Store document (local Cloud): comm_chat_sync {"marks": {device id: Unix ms}}, the
// time the last complete synchronisation towards each device began.
//
// The delivery feature runs the sync task on the postman's runtime and resets the kick
// throttle (PostmanChatSyncApi); the screen and the wake-up pull kick it.
//
// Threads: ChatSyncApi may be called from any thread, the chat's writes under the chat
// lock included: it only stamps and never waits. The feature's own locks are held only
// for a map operation, never across a wait, the store or a log line.
#pragma once

#include <memory>

#include "core/link/feature.h"

namespace korvel {

class LinkNode;

std::shared_ptr<const Feature> chat_sync_feature();

}  // namespace korvel
