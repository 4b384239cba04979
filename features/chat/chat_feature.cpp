// The feature's registration: its state with what it calls on the node (the interfaces
// of the Cloud, the contacts, the notifications and the features built on it), its
// command rows, the interface it publishes for the contacts, and its reaction to the
// local Cloud closing.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "core/link/request_server.h"
#include "features/chat/chat_internal.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_ports.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// fields() pairs each argument name of the command with the member that receives it, and
// build_rows() joins the struct to its handler. The quoted names belong to the command's
// interface: renaming one changes what callers must send, while renaming a member does not.
struct SendArgs {
  std::string id, text, reply;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &SendArgs::id), arg::text("text", &SendArgs::text),
                      arg::text("reply", &SendArgs::reply)};
  }
};

// Serves two commands, comm_chat_clear and comm_read, so a field added here shows up in both.
struct ChatClearArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &ChatClearArgs::id)}; }
};

struct MsgArgs {
  std::string id, msg;
  static constexpr auto fields() {
    // cmd_edit hands call.command as a whole to chat_edit besides the two ids; no other argument
    // struct here carries the whole_command entry.
    return std::tuple{arg::text("id", &MsgArgs::id), arg::text("msg", &MsgArgs::msg), arg::whole_command<MsgArgs>()};
  }
};

struct DeleteArgs {
  std::string id, msg;
  // The default stands twice, here and in arg::flag, and the two must stay equal.
  bool all = false;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &DeleteArgs::id), arg::text("msg", &DeleteArgs::msg),
                      arg::flag("all", false, &DeleteArgs::all)};
  }
};

struct ReactArgs {
  std::string id, msg, emoji;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ReactArgs::id), arg::text("msg", &ReactArgs::msg),
                      arg::text("emoji", &ReactArgs::emoji)};
  }
};

struct ShowArgs {
  std::string id;
  bool read = true;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ShowArgs::id), arg::flag("read", true, &ShowArgs::read)};
  }
};

struct ReceiptArgs {
  std::vector<std::string> msgs;
  std::string id, what;
  static constexpr auto fields() {
    return std::tuple{arg::list("msgs", &ReceiptArgs::msgs, 500), arg::text("id", &ReceiptArgs::id),
                      arg::text("what", &ReceiptArgs::what)};
  }
};

struct OfferArgs {
  std::string id, contact, node;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &OfferArgs::id), arg::text("contact", &OfferArgs::contact),
                      arg::text("node", &OfferArgs::node)};
  }
};

struct EventsArgs {
  std::vector<std::string> ids;
  static constexpr auto fields() { return std::tuple{arg::list("ids", &EventsArgs::ids, 2000)}; }
};

// Runs on a blocking thread after the call that asked for it may have returned, so it owns its
// strings and holds the node by Link. It looks the state up again and does nothing when the node
// has none.
void write_added_line(Link node, std::string id, std::string key, std::string a, std::string b) {
  if (ChatState* chat = chat_of(*node)) chat_add_share_event(*chat, id, key, "added", a, b);
}

class PublishedChat final : public ContactsChatApi {
 public:
  // Two paths with different guarantees. For "added" the line is only queued, so it may not be
  // stored yet when this returns; for another kind, such as "share_in", chat_add_share_event has
  // run by then.
  void add_share_event(LinkNode& node, std::string_view chat_id, std::string_view key, std::string_view kind,
                       std::string_view a, std::string_view b) const override {
    // The string views are copied into strings and the node is held by a shared pointer, because
    // the coroutine may run after this call has returned and the caller's buffers are gone.
    if (kind == "added") {
      // The contact protocol's tasks write this line: its store work goes to the
      // blocking pool and their answers do not wait for it.
      spawn(node.executor,
            [n = node.shared_from_this(), id = std::string(chat_id), k = std::string(key), a = std::string(a),
             b = std::string(b)]() -> asio::awaitable<void> { co_await run_blocking(write_added_line, n, id, k, a, b); },
            "chat added line");
      return;
    }
    // chat_of is dereferenced without a test here and in the methods below. The precondition is a
    // node that carries a ChatState, which attach() adds together with this interface.
    chat_add_share_event(*chat_of(node), chat_id, key, kind, a, b);
  }
  Status clear(LinkNode& node, std::string_view chat_id) const override { return chat_clear(*chat_of(node), chat_id); }
  void fail_queued(LinkNode& node, std::string_view contact_id, std::string_view text) const override {
    chat_fail_queued(*chat_of(node), contact_id, text);
  }
  Status post(LinkNode& node, std::string_view contact_id, const Json& message) const override {
    return chat_post(*chat_of(node), contact_id, message);
  }
  std::pair<Json, uint64_t> summary(LinkNode& node, std::string_view chat_id) const override {
    // Moving `last` out of the local entry leaves `unread` untouched, so both halves of the pair
    // are good.
    ChatListEntry e = chat_summary(*chat_of(node), chat_id);
    return {std::move(e.last), e.unread};
  }
};

// Looks up what the chat calls on the node; the node's interfaces are fixed before it is
// built.
void on_build(const Link& node) {
  ChatState* chat = chat_of(*node);
  LinkNode& n = *node;
  // The node goes in as a plain pointer, so the state does not keep its node alive. An interface
  // may be null when its feature is not on the node, which is why users such as announce() test a
  // link first. The designated initializers must follow the member order of ChatLinks.
  chat->links = ChatLinks{.node = &n,
                          .store = n.published<CloudStoreApi>(),
                          .contacts = n.published<ContactsApi>(),
                          .notify = n.published<NotifyChatApi>(),
                          .postman = n.published<ChatPostmanApi>(),
                          .sync = n.published<ChatSyncApi>(),
                          .files = n.published<ChatFilesApi>(),
                          .boxes = n.published<ChatBoxesApi>(),
                          .groups = n.published<ChatGroupsApi>(),
                          .presence = n.published<ChatPresenceApi>(),
                          .sharing = n.published<ChatSharingApi>()};
}

// ---- commands ----------------------------------------------------------------------------------

Result<ChatState*> chat_for(const CommandCall& call) {
  // Two different failures end a command here: command_node found no node, or the node has no chat
  // state, which is answered as an unsupported command under its own name. The returned pointer
  // does not hold the node, so it is for use within the command only.
  Link node = TRY(command_node(call));
  if (ChatState* chat = chat_of(*node)) return chat;
  return fail(unsupported_command(call.name));
}

Status cmd_send(CommandCall& call, const SendArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  return chat_send_text(*chat, a.id, a.text, a.reply);
}

Status cmd_chat_clear(CommandCall& call, const ChatClearArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  // The command goes through chat_clear_logged, while the contacts' PublishedChat::clear calls
  // chat_clear directly.
  return chat_clear_logged(*chat, a.id);
}

Status cmd_edit(CommandCall& call, const MsgArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  return chat_edit(*chat, a.id, a.msg, call.command);
}

Status cmd_delete(CommandCall& call, const DeleteArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  return chat_delete(*chat, a.id, a.msg, a.all);
}

Status cmd_react(CommandCall& call, const ReactArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  return chat_react(*chat, a.id, a.msg, a.emoji);
}

Status cmd_show(CommandCall& call, const ShowArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  // The conversation goes out as an event, not in the command's status. When chat_show fails, TRY
  // leaves first and no event is sent.
  Json event = TRY(chat_show(*chat, a.id, a.read));
  chat::emit(*chat, std::move(event));
  return {};
}

Status cmd_read(CommandCall& call, const ChatClearArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  return chat_mark_read(*chat, a.id);
}

Status cmd_receipts(CommandCall& call, const ReceiptArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  return chat_send_receipts(*chat, a.id, a.msgs, a.what);
}

Status cmd_gw_offer(CommandCall& call, const OfferArgs& a) {
  Link node = TRY(command_node(call));
  // The task runs on after this handler returns, so it captures the node and the arguments by
  // value. Success here means only that the task was started; a later failure of the offer is not
  // in this status.
  start_command_task(call.state, "gw_offer",
                     [node, a]() { return gw_offer_task(node, a.id, a.contact, a.node); });
  return {};
}

Status cmd_events(CommandCall& call, const EventsArgs& a) {
  ChatState* chat = TRY(chat_for(call));
  chat_list_events(*chat, a.ids);
  return {};
}

// Each row binds a command name to its argument struct and handler at compile time. The handlers
// are local to this file, so one without a row cannot be reached as a command.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<ShowArgs, cmd_show>("comm_chat", kBoth, kShort),
      typed_row<ChatClearArgs, cmd_chat_clear>("comm_chat_clear", kBoth, kShort),
      typed_row<DeleteArgs, cmd_delete>("comm_delete", kBoth, kShort),
      typed_row<MsgArgs, cmd_edit>("comm_edit", kBoth, kShort),
      typed_row<EventsArgs, cmd_events>("comm_events", kBoth, kShort),
      typed_row<ReactArgs, cmd_react>("comm_react", kBoth, kShort),
      typed_row<ChatClearArgs, cmd_read>("comm_read", kBoth, kShort),
      typed_row<ReceiptArgs, cmd_receipts>("comm_rcpt", kBoth, kShort),
      typed_row<SendArgs, cmd_send>("comm_send", kBoth, kShort),
      typed_row<OfferArgs, cmd_gw_offer>("gw_offer", kBoth, kShort),
  };
}

// ---- own devices -----------------------------------------------------------------------------

Json serve_copy_blocking(Link node, std::string peer, Json request) {
  // Shared by both request kinds, and it must run off the link's executor since it may block. Only
  // "chat_sync" is tested by name; anything else goes to chat_hand_serve, so a third kind
  // registered with kind_chat_copy would land there too. A node without a chat state answers with
  // an "error" object, not with a failed Result.
  ChatState* chat = chat_of(*node);
  if (!chat) return Json{{"error", "переписка ещё не поддерживается в этой сборке"}};
  if (request_kind(request) == "chat_sync") return chat_sync_serve(*chat, peer, request);
  return chat_hand_serve(*chat, peer, request);
}

asio::awaitable<Result<Json>> kind_chat_copy(LinkRequest& r) {
  // serve_copy_blocking takes its arguments by value, so the work on the pool has its own node
  // reference, peer and request. `r` itself is held by reference and must live until the coroutine
  // first reads it.
  co_return co_await run_blocking(serve_copy_blocking, r.node, r.peer, r.req);
}

// Holds no data of its own: whatever belongs to one node lives in the ChatState that attach()
// makes for it.
class ChatFeature final : public Feature {
 public:
  std::string_view name() const override { return "chat"; }
  std::span<const CommandRow> command_rows() const override {
    // The returned span only points at the rows, so they must outlive the call. The static vector
    // is built once, on first use; a local one would leave the span dangling.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<ChatState>());
    setup.publish<ContactsChatApi>(std::make_shared<PublishedChat>());
    // The cached documents were read from the Cloud's store, so they must not be answered from
    // memory once it is closed.
    setup.subscribe<CloudClosed>([](const Link& node, const CloudClosed&) {
      if (ChatState* chat = chat_of(*node)) chat->forget_caches();
    });
    setup.on_build(on_build);
    setup.add_protocol(FeatureProtocol{std::string(kChatAlpn), true, make_chat_handler});
    // This name is also compared in serve_copy_blocking. Changed in one place only, sync requests
    // would be served as "chat_hand".
    setup.add_kind(LinkKind{"chat_sync", KindSender::kOwn, false, kind_chat_copy});
    setup.add_kind(LinkKind{"chat_hand", KindSender::kOwn, false, kind_chat_copy});
    return {};
  }
};

}  // namespace

// Null when the node has no ChatState. Code that cannot rely on attach() having run for the node
// tests the result.
ChatState* chat_of(LinkNode& node) { return node.feature_if<ChatState>(); }

std::shared_ptr<const Feature> chat_feature() { return std::make_shared<ChatFeature>(); }

}  // namespace korvel
