// The feature's registration: its state, the stamp, change, merge and sync-back steps it
// lends the chat, the screen's kick, and the task and kick reset it lends the postman.
#include "features/chat_sync/chat_sync.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/link/node.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/chat_sync/chatsync_task.h"
#include "features/delivery/delivery.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The chat's steps on one node, each with the node's clock.
class NodeSync final : public ChatSyncApi {
 public:
  explicit NodeSync(std::shared_ptr<ChatSyncState> state) : state_(std::move(state)) {}
  uint64_t now_ms(LinkNode& node) const override { return chatsync_now(node); }
  void stamp(const Json& old_list, Json& new_list, Json& doc, uint64_t now_ms) const override {
    chatsync_stamp_clocked(state_->clock, old_list, new_list, doc, now_ms);
  }
  void stamp_touched(std::span<const ChatTouched> touched, Json& messages, const Json& doc, uint64_t now_ms,
                     uint64_t latest_before) const override {
    chatsync_stamp_touched_clocked(state_->clock, touched, messages, doc, now_ms, latest_before);
  }
  uint64_t message_stamp(const Json& message) const override { return sync_stamp_at(message, "mts"); }
  void changed(LinkNode& node, uint64_t now_ms) const override {
    // The stamp may have gone past the write's reading; the change time covers it.
    chatsync_note_change(node, std::max(now_ms, state_->clock.last()));
  }
  bool merge(Json& messages, uint64_t& unread, Json& doc, const Json& entry, uint64_t now_ms) const override {
    return chatsync_merge_clocked(state_->clock, messages, unread, doc, entry, now_ms);
  }
  void sync_back(LinkNode& node, std::string_view device_id) const override {
    chatsync_device_task(node.shared_from_this(), std::string(device_id));
  }

 private:
  std::shared_ptr<ChatSyncState> state_;
};

// What the postman runs: the task, once per node, and the reset of the kick throttle.
class PostmanSync final : public PostmanChatSyncApi {
 public:
  explicit PostmanSync(std::shared_ptr<ChatSyncState> state) : state_(std::move(state)) {}
  asio::awaitable<void> task(Link node) const override {
    if (state_->task_started.exchange(true)) co_return;
    std::weak_ptr<LinkNode> weak = node;
    node.reset();
    co_await chatsync_task(std::move(weak), state_);
  }
  void reset_kick(LinkNode& node) const override { chatsync_reset_kick(node); }

 private:
  std::shared_ptr<ChatSyncState> state_;
};

class ChatSyncFeature final : public Feature {
 public:
  std::string_view name() const override { return "chat_sync"; }
  std::span<const CommandRow> command_rows() const override { return {}; }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<ChatSyncState>();
    setup.add_state(state);
    setup.publish<ChatSyncApi>(std::make_shared<NodeSync>(state));
    setup.publish<PostmanChatSyncApi>(std::make_shared<PostmanSync>(state));
    setup.subscribe<ScreenBack>([](const Link& node, const ScreenBack& back) {
      if (back.sync_chats) chatsync_kick(node);
    });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> chat_sync_feature() { return std::make_shared<ChatSyncFeature>(); }

}  // namespace korvel
