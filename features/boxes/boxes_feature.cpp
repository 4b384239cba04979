// The feature's registration: its state, the protocol "korvel/box/1", its command rows
// and what it lends the delivery feature and the chat.
#include <tuple>

#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "features/boxes/boxes_internal.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/delivery/delivery.h"

namespace korvel {
namespace {

using box::Json;

// Routes four commands to the feature's functions, two of which carry the settings and two the
// outbox. Each handler first obtains the node with command_node and returns its failure, and the
// rows tie a handler to the argument struct it is parsed into. PostmanBoxes and ChatBoxes hold no
// data: they pass calls on with the node they are given, and the state is found through boxes_of.
// That works only after attach has added the one BoxesState to the node.
struct NoArgs {
  static constexpr auto fields() { return std::tuple{}; }
};
struct WholeArgs {
  static constexpr auto fields() { return std::tuple{arg::whole_command<WholeArgs>()}; }
};
struct ResendArgs {
  std::string id, msg;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ResendArgs::id), arg::text("msg", &ResendArgs::msg)};
  }
};

Status cmd_settings(CommandCall& call, const NoArgs&) {
  Link node = TRY(command_node(call));
  box_emit_settings(*node);
  return {};
}

Status cmd_settings_set(CommandCall& call, const WholeArgs&) {
  // The parsed argument goes unused: box_set_config takes the raw command and picks out "on" and
  // "pct" by their types.
  Link node = TRY(command_node(call));
  return box_set_config(*node, call.command);
}

Status cmd_resend(CommandCall& call, const ResendArgs& a) {
  Link node = TRY(command_node(call));
  return box_resend(*node, a.id, a.msg);
}

Status cmd_outbox(CommandCall& call, const NoArgs&) {
  Link node = TRY(command_node(call));
  // A request from the page passes force = true, whereas ChatBoxes::outbox_changed passes false.
  chat_emit_outbox(*node, true);
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<NoArgs, cmd_settings>("box_settings", kBoth, kShort),
      typed_row<WholeArgs, cmd_settings_set>("box_settings_set", kBoth, kShort),
      typed_row<NoArgs, cmd_outbox>("comm_outbox", kBoth, kShort),
      typed_row<ResendArgs, cmd_resend>("comm_resend", kBoth, kShort),
  };
}

class PostmanBoxes final : public PostmanBoxesApi {
 public:
  // Takes its arguments by value, since a coroutine may resume after the caller's own variables
  // are gone.
  asio::awaitable<void> deposit(Link node, std::string contact, std::vector<Json> items) const override {
    co_await box_deposit(std::move(node), std::move(contact), std::move(items));
  }
  void expire(LinkNode& node) const override { box_expire(node); }
  void done_request(LinkNode& node, const Json& item) const override { box_done_request(node, item); }
  void emit_outbox(LinkNode& node, bool forced) const override { chat_emit_outbox(node, forced); }
};

class ChatBoxes final : public ChatBoxesApi {
 public:
  void set_box_state(LinkNode& node, std::string_view contact, const std::vector<std::string>& ids,
                     uint64_t held) const override {
    chat_update_set_box_state(node, contact, ids, held);
  }
  void outbox_changed(LinkNode& node) const override { chat_emit_outbox(node, false); }
  void drop_held(LinkNode& node, const Json& item) const override { box_done_request(node, item); }
};

class BoxesFeature final : public Feature {
 public:
  std::string_view name() const override { return "boxes"; }
  std::span<const CommandRow> command_rows() const override {
    // Static because the returned span only points into the vector; a local one would leave it
    // dangling.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<BoxesState>();
    state->data_dir = setup.data_dir();
    state->env = setup.shared_env();
    // Kept as a replaceable function, so the limit on held copies can be tried without a full
    // disk.
    state->free_space = box_free_space;
    setup.add_state(state);
    setup.publish<PostmanBoxesApi>(std::make_shared<PostmanBoxes>());
    setup.publish<ChatBoxesApi>(std::make_shared<ChatBoxes>());
    setup.add_protocol(FeatureProtocol{std::string(kBoxAlpn), true, make_box_handler});
    return {};
  }
};

}  // namespace

BoxesState& boxes_of(LinkNode& node) { return node.feature<BoxesState>(); }

std::shared_ptr<const Feature> boxes_feature() { return std::make_shared<BoxesFeature>(); }

}  // namespace korvel
