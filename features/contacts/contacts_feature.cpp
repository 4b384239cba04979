// The feature's command rows and handlers, and its registration on a node.
#include <utility>

#include "base/runtime.h"
#include "core/link/common.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kArgId = "id";
constexpr std::string_view kArgKey = "key";
constexpr std::string_view kArgAccept = "accept";
constexpr std::string_view kArgData = "data";
constexpr std::string_view kArgWhich = "which";

Status cmd_contacts(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(comm_contacts_event(*node));
  contacts::badges_write(*node);
  return {};
}

Status cmd_qr(CommandCall& call) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "comm_qr", [node]() { return comm_qr_task(node); });
  return {};
}

Status cmd_add_cancel(CommandCall& call) {
  Link node = TRY(command_node(call));
  contact_adding_status(*node);
  return {};
}

Status cmd_answer(CommandCall& call) {
  Link node = TRY(command_node(call));
  return contact_answer_request(node, call.args.text(kArgKey), call.args.flag(kArgAccept));
}

Status cmd_contact_set(CommandCall& call) {
  Link node = TRY(command_node(call));
  return contact_block_archive(*node, call.args.text(kArgId), call.command);
}

Status cmd_contact_remove(CommandCall& call) {
  Link node = TRY(command_node(call));
  return contact_remove(*node, call.args.text(kArgId));
}

Status cmd_family_show(CommandCall& call) {
  Link node = TRY(command_node(call));
  return contact_show_family_profile(*node, call.args.text(kArgId), call.command);
}

Status cmd_get(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(comm_get_event(*node));
  return {};
}

Status cmd_put(CommandCall& call) {
  Link node = TRY(command_node(call));
  TRY(comm_profile_put(*node, call.args.value(kArgData)));
  call.emit(Json{{"type", "comm_saved"}});
  return {};
}

Status cmd_folds(CommandCall& call) {
  Link node = TRY(command_node(call));
  return comm_folds_save(*node, call.command);
}

Status cmd_profile_pick(CommandCall& call) {
  Link node = TRY(command_node(call));
  std::string which = call.args.text(kArgWhich);
  start_command_task(call.state, "comm_profile_pick", [node, which]() { return comm_profile_pick_task(node, which); });
  return {};
}

Status route_contact_code(CommandCall& call, const Link& node, std::string text) {
  start_command_task(call.state, "comm_add", [node, text]() { return contact_send_request(node, text); });
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"comm_contacts", kBoth, kShort, {}, cmd_contacts},
      {"comm_get", kBoth, kShort, {}, cmd_get},
      {"comm_add_cancel", kBoth, kSilent, {}, cmd_add_cancel},
      {"comm_answer", kBoth, kShort, {T(kArgKey), F(kArgAccept, false)}, cmd_answer},
      {"comm_contact_set", kBoth, kShort, {T(kArgId), CMD()}, cmd_contact_set},
      {"comm_contact_remove", kBoth, kShort, {T(kArgId)}, cmd_contact_remove},
      {"comm_family_show", kBoth, kShort, {T(kArgId), CMD()}, cmd_family_show},
      {"comm_folds", kBoth, kShort, {CMD()}, cmd_folds},
      {"comm_put", kBoth, kShort, {V(kArgData)}, cmd_put},
      {"comm_profile_pick", kBoth, kShort, {T(kArgWhich)}, cmd_profile_pick},
      {"comm_qr", kBoth, kShort, {}, cmd_qr},
  };
}

Json sync_serve_blocking(Link node, std::string peer, Json request) { return comm_sync_serve(*node, peer, request); }

asio::awaitable<Result<Json>> kind_comm_sync(LinkRequest& r) {
  co_return co_await run_blocking(sync_serve_blocking, r.node, r.peer, r.req);
}

class ContactsFeature final : public Feature {
 public:
  std::string_view name() const override { return "contacts"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<ContactsState>());
    setup.add_kind(LinkKind{"comm_sync", KindSender::kOwn, false, kind_comm_sync});
    setup.add_protocol(FeatureProtocol{std::string(kContactAlpn), true, contacts::make_contact_handler});
    setup.add_code_route(FeatureCodeRoute{"?contact=", route_contact_code});
    setup.on_start([](const Link& node) {
      node->update_hooks([](LinkHooks& h) {
        h.screen.comm_sync_spawn = [](const Link& n) { comm_sync_spawn(n); };
        h.pairing.summary = [](LinkNode& n) { return contacts::communicator_summary(n); };
        h.pairing.check = [](LinkNode& n, const Json& other) { return contacts::communicator_pair_check(n, other); };
        h.pairing.ask_choice = [](LinkNode& n, std::string_view id, std::string_view name, const Json& other) {
          contacts::communicator_ask_choice(n, id, name, other);
        };
      });
      spawn(node->executor, contact_outbox_worker(node), "contact_outbox_worker");
    });
    return {};
  }
};

}  // namespace

ContactsState& contacts_state(LinkNode& node) { return node.feature<ContactsState>(); }

std::shared_ptr<const Feature> contacts_feature() { return std::make_shared<ContactsFeature>(); }

}  // namespace korvel
