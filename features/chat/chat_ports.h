// The chat's ports: the interfaces that the features built on the chat implement for it
// (delivery, chat sync, the gateway, chat files, boxes, groups, presence and contact
// sharing). Each such feature publishes its port on the node while it attaches; the chat
// looks them up once into its ChatLinks (chat.h) and reads them afterwards from any
// thread, so every implementation may be called from any thread. An absent port is a
// feature not in the build.
//
// Locks (see chat.h): ChatSyncApi may be called under the chat lock, so it never blocks
// and never calls back into the chat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "features/chat/chat.h"

namespace korvel {

class LinkNode;

// Published by the delivery feature.
class ChatPostmanApi {
 public:
  virtual ~ChatPostmanApi() = default;
  virtual void kick(LinkNode& node, std::string_view contact, std::string_view reason, bool wake) const = 0;
  virtual Status queue_request(LinkNode& node, std::string_view contact, const nlohmann::json& request) const = 0;
  // The chat wrote the request item `item` ({"contact", "qid", "req"}) into the outbox
  // itself, in the write that changed what it is about: the log line and the kick of a
  // queued request follow.
  virtual void request_queued(LinkNode& node, std::string_view contact, const nlohmann::json& item) const = 0;
  // A device of the contact was heard from: its waiting queue goes out at once.
  virtual void on_contact_online(LinkNode& /*node*/, std::string_view /*contact*/, std::string_view /*device*/,
                                 std::string_view /*reason*/) const {}
};
// Published by the chat sync feature.
class ChatSyncApi {
 public:
  virtual ~ChatSyncApi() = default;
  // The time of a write (Unix ms from its clock, which never repeats or goes back, so no
  // change hides below a mark).
  virtual uint64_t now_ms(LinkNode& node) const = 0;
  // Stamps the changed messages of an update.
  virtual void stamp(const nlohmann::json& old_list, nlohmann::json& new_list, nlohmann::json& doc,
                     uint64_t now_ms) const = 0;
  // The same for a change that touched only `touched` of a list whose messages are
  // objects with distinct ids, kept and removed none: it gives what stamp gives.
  // `latest_before` is the greatest message_stamp of the list before the change.
  virtual void stamp_touched(std::span<const ChatTouched> touched, nlohmann::json& messages,
                             const nlohmann::json& doc, uint64_t now_ms, uint64_t latest_before) const = 0;
  // The stamp of one stored message that a later write's stamps stay above (0: none).
  virtual uint64_t message_stamp(const nlohmann::json& message) const = 0;
  // Told of each write that changed messages, "gone" or "cleared" (under the chat lock,
  // so it must not block).
  virtual void changed(LinkNode& node, uint64_t now_ms) const = 0;
  // Folds one copy from an own device into a conversation; true when anything changed.
  virtual bool merge(nlohmann::json& messages, uint64_t& unread, nlohmann::json& doc, const nlohmann::json& entry,
                     uint64_t now_ms) const = 0;
  // Starts the synchronisation back towards the device that sent copies.
  virtual void sync_back(LinkNode& node, std::string_view device_id) const = 0;
};
// Published by the gateway feature: the link and terms of this device's pass `pass_id`.
class ChatGatewayApi {
 public:
  virtual ~ChatGatewayApi() = default;
  virtual asio::awaitable<Result<std::pair<std::string, nlohmann::json>>> pass_code(std::shared_ptr<LinkNode> node,
                                                                                    std::string pass_id) const = 0;
};
// Published by the chat files feature.
class ChatFilesApi {
 public:
  virtual ~ChatFilesApi() = default;
  // The folder of outgoing chat files (without the feature: <data dir>/chat_files/out).
  virtual std::filesystem::path out_dir(LinkNode& node) const = 0;
  // The stored form of a "file" message, or its refusal.
  virtual Result<nlohmann::json> attachment_record(std::string_view id, uint64_t ts, const nlohmann::json& msg) const = 0;
  // Starts fetching the file of a newly stored incoming message.
  virtual void autostart(LinkNode& /*node*/, std::string_view /*contact*/, const nlohmann::json& /*message*/) const {}
};
// Published by the boxes feature.
class ChatBoxesApi {
 public:
  virtual ~ChatBoxesApi() = default;
  // Marks held messages (and emits when it marked any).
  virtual void set_box_state(LinkNode& node, std::string_view contact, const std::vector<std::string>& ids,
                             uint64_t held) const = 0;
  // The chat wrote its outbox or removed an outgoing file: the interface's count of what
  // waits is made again (and sent when it changed). Called outside the chat lock.
  virtual void outbox_changed(LinkNode& node) const = 0;
  // The message of the outbox item `item` (whose "box" names its holders) was deleted for
  // everyone: the holders are told to drop their copies, as after a delivery.
  virtual void drop_held(LinkNode& node, const nlohmann::json& item) const = 0;
};
// Published by the groups feature.
class ChatGroupsApi {
 public:
  virtual ~ChatGroupsApi() = default;
  // Sends a message into a group chat; the stored form of a "group_invite" message.
  virtual Status send_message(LinkNode& node, std::string_view chat_id, nlohmann::json message) const = 0;
  virtual Result<nlohmann::json> invite_parse(std::string_view id, uint64_t ts, const nlohmann::json& msg) const = 0;
  // Hands a request about a message ("edit", "del", "react") to an active group.
  virtual Status forward(LinkNode& node, std::string_view chat_id, nlohmann::json payload) const = 0;
  virtual bool can_moderate(LinkNode& node, std::string_view chat_id) const = 0;
};
// Published by the presence feature: what a contact's device was heard saying ("here":
// its own "here" request), and this device's status record for a contact (none in
// stealth mode).
class ChatPresenceApi {
 public:
  virtual ~ChatPresenceApi() = default;
  virtual void on_status(LinkNode& node, const nlohmann::json& contact, std::string_view device,
                         const nlohmann::json& status, bool here) const = 0;
  virtual std::optional<nlohmann::json> status_for(LinkNode& node, const nlohmann::json& contact) const = 0;
};
// Published by the contact sharing feature.
class ChatSharingApi {
 public:
  virtual ~ChatSharingApi() = default;
  // Marks a sharing line sent.
  virtual void set_chat_state(LinkNode& node, std::string_view share_id) const = 0;
  // "contact", "share_ask" and "share_answer" messages.
  virtual Result<nlohmann::json> parse(std::string_view kind, std::string_view id, uint64_t ts,
                                       const nlohmann::json& msg) const = 0;
  // The contact that receives the card of this user's share request `share_id` about the
  // contact `asked`.
  virtual std::optional<std::string> out_messages(LinkNode& node, std::string_view share_id,
                                                  std::string_view asked) const = 0;
  // The contact's "share_ask" and "share_answer" requests and a passed-on card.
  virtual Status receive_ask(LinkNode& node, const nlohmann::json& contact, const nlohmann::json& request) const = 0;
  virtual Status receive_answer(LinkNode& node, const nlohmann::json& contact, const nlohmann::json& request) const = 0;
  virtual Status receive_card(LinkNode& node, const nlohmann::json& card, const nlohmann::json& devices,
                              std::string_view key, const nlohmann::json& sender) const = 0;
};

}  // namespace korvel
