// Chat sync: keeps the conversations of one user's own devices equal. Every write of a
// conversation is stamped (the chat calls this feature through ChatSyncApi); a task sends
// each paired own device, that is not a headless server, what this device wrote since
// that device's mark, in "chat_sync" requests of "korvel/link/1"; the receiver merges and
// synchronises back. Group conversations take no part.
//
// Store document (local Cloud): comm_chat_sync {"marks": {device id: Unix ms}}, the
// time the last complete synchronisation towards each device began.
//
// Thread safety: every member may be called from any thread; none blocks on the network.
#pragma once

#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "core/link/feature.h"

namespace korvel {

class LinkNode;

std::shared_ptr<const Feature> chat_sync_feature();

// Published for the delivery feature, which runs the task on its runtime and, when the
// app comes back after an absence or a push woke the device, lets the next kick through.
class ChatSyncControl {
 public:
  virtual ~ChatSyncControl() = default;
  // Starts the sync task on `executor`, once per node; later calls do nothing.
  virtual void start_task(const std::shared_ptr<LinkNode>& node, const asio::any_io_executor& executor) const = 0;
  // Synchronise now in both directions (at most once per 20 s).
  virtual void kick(const std::shared_ptr<LinkNode>& node) const = 0;
  virtual void reset_kick(LinkNode& node) const = 0;
};

}  // namespace korvel
