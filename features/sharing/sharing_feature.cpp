// The feature's registration: its commands, the interfaces the chat and the postman
// reach it through, and the node's hooks of the shared state of own devices.
#include <tuple>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "core/link/node.h"
#include "core/link/shared_version.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/chat/chat_ports.h"
#include "features/delivery/delivery.h"
#include "features/sharing/sharing_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The `id` becomes share_start's `to` (the recipient) and `contact` its `whom` (the person passed
// on). Swapping the two would send the request for consent to the wrong person.
struct ShareContactArgs {
  std::string id, contact;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ShareContactArgs::id), arg::text("contact", &ShareContactArgs::contact)};
  }
};

// `allow` starts out false, so consent has to come from the caller's arguments; `rule` goes on to
// cmd_share_answer as given.
struct ShareAnswerArgs {
  std::string id, sid;
  bool allow = false;
  std::string rule;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ShareAnswerArgs::id), arg::text("sid", &ShareAnswerArgs::sid),
                      arg::flag("allow", false, &ShareAnswerArgs::allow), arg::text("rule", &ShareAnswerArgs::rule)};
  }
};

struct RenameArgs {
  std::string id, name;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &RenameArgs::id), arg::text("name", &RenameArgs::name)};
  }
};

Status cmd_share_contact(CommandCall& call, const ShareContactArgs& a) {
  Link node = TRY(command_node(call));
  return share_start(*node, a.id, a.contact);
}

Status cmd_answer(CommandCall& call, const ShareAnswerArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_share_answer(*node, a.id, a.sid, a.allow, a.rule);
}

Status cmd_rename(CommandCall& call, const RenameArgs& a) {
  Link node = TRY(command_node(call));
  // The lambda holds the node and the arguments by value, and shared_rename_device takes its
  // parameters by value too, so the task does not depend on this call's frame. The command returns
  // success once the task is started, so the result of the rename is not part of its status.
  start_command_task(call.state, "link_rename", [node, a]() { return shared_rename_device(node, a.id, a.name); });
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<ShareAnswerArgs, cmd_answer>("comm_share_answer", kBoth, kShort),
      typed_row<ShareContactArgs, cmd_share_contact>("comm_share_contact", kBoth, kShort),
      typed_row<RenameArgs, cmd_rename>("link_rename", kBoth, kLong),
  };
}

// Holds no data: what a call needs comes from the node passed in, so one instance can serve calls
// from several threads. The locking is left to the functions it forwards to.
class ChatSharing final : public ChatSharingApi {
 public:
  void set_chat_state(LinkNode& node, std::string_view sid) const override { share_set_chat_state(node, sid); }
  Result<Json> parse(std::string_view kind, std::string_view id, uint64_t ts, const Json& msg) const override {
    if (kind == "share_ask") return share_ask_parse(id, ts, msg);
    if (kind == "share_answer") return share_answer_parse(id, ts, msg);
    // Any kind other than the two above is parsed as a card, so the caller must have sorted out
    // foreign kinds first.
    return share_card_parse(id, ts, msg);
  }
  std::optional<std::string> out_messages(LinkNode& node, std::string_view sid, std::string_view asked) const override {
    return share_find_recipient(node, sid, asked);
  }
  Status receive_ask(LinkNode& node, const Json& contact, const Json& request) const override {
    return share_receive_ask(node, contact, request);
  }
  Status receive_answer(LinkNode& node, const Json& contact, const Json& request) const override {
    return share_receive_answer(node, contact, request);
  }
  Status receive_card(LinkNode& node, const Json& card, const Json& devices, std::string_view key,
                      const Json& sender) const override {
    // The bool is dropped on purpose: a person already known or refused by this device still
    // counts as success for the request that brought the card, and only a real error reaches the
    // chat.
    TRY(share_receive_card(node, card, devices, key, sender));
    return {};
  }
};

class PostmanSharing final : public PostmanSharingApi {
 public:
  asio::awaitable<void> task(Link node) const override { return share_task(std::move(node)); }
};

// The own record reports the shared-state stamp.
class SharedStamp final : public SharedStateVersion {
 public:
  uint64_t version(LinkNode& n) const override { return shared_version_of(n); }
};

class SharingFeature final : public Feature {
 public:
  std::string_view name() const override { return "sharing"; }
  std::span<const CommandRow> command_rows() const override {
    // Built once, on the first call. The span returned points into this vector, so the vector has
    // to be static; a local one would leave the caller with dangling rows.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    // A new state for each attach, which gives every node its own shares lock.
    setup.add_state(std::make_shared<SharingState>());
    setup.publish<ChatSharingApi>(std::make_shared<ChatSharing>());
    setup.publish<PostmanSharingApi>(std::make_shared<PostmanSharing>());
    setup.publish<SharedStateVersion>(std::make_shared<SharedStamp>());
    setup.subscribe<SharedSettingsRead>([](const Link& node, const SharedSettingsRead&) { shared_adopt_name(*node); });
    // This only starts the notice task. Its waits (5 s, then 90 s) run on the node's executor and
    // do not hold up whoever raised the event.
    setup.subscribe<SharedStateChanged>([](const Link& node, const SharedStateChanged&) { shared_notice_spawn(node); });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> sharing_feature() { return std::make_shared<SharingFeature>(); }

}  // namespace korvel
