// The feature's command rows and handlers, and its registration on a node.
#include <utility>

#include "base/runtime.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/pairing.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// In these argument structs fields() ties each command field to a member. Here "accept" falls back
// to false, so a command that omits it is not taken as an acceptance.
struct AnswerArgs {
  std::string key;
  bool accept = false;
  static constexpr auto fields() {
    return std::tuple{arg::text("key", &AnswerArgs::key), arg::flag("accept", false, &AnswerArgs::accept)};
  }
};
struct ContactIdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &ContactIdArgs::id)}; }
};
// The id, and the rest of the command for the handler to read.
struct ContactIdCommandArgs {
  std::string id;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ContactIdCommandArgs::id), arg::whole_command<ContactIdCommandArgs>()};
  }
};
// The value stays raw JSON, because comm_profile_put decides itself whether it is a usable
// profile.
struct ProfilePutArgs {
  Json data;
  static constexpr auto fields() { return std::tuple{arg::value("data", &ProfilePutArgs::data)}; }
};
struct ProfilePickArgs {
  std::string which;
  static constexpr auto fields() { return std::tuple{arg::text("which", &ProfilePickArgs::which)}; }
};

// Answers the caller through its own call, then rewrites the badges from the same visit.
Status cmd_contacts(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(comm_contacts_event(*node));
  contacts::badges_write(*node);
  return {};
}

Status cmd_qr(CommandCall& call) {
  Link node = TRY(command_node(call));
  // The lambda holds the node by value, which keeps it alive for as long as the task needs it.
  // Success here means only that the task was started; its outcome comes later as events.
  start_command_task(call.state, "comm_qr", [node]() { return comm_qr_task(node); });
  return {};
}

Status cmd_add_cancel(CommandCall& call) {
  Link node = TRY(command_node(call));
  contact_adding_status(*node);
  return {};
}

Status cmd_answer(CommandCall& call, const AnswerArgs& a) {
  Link node = TRY(command_node(call));
  return contact_answer_request(node, a.key, a.accept);
}

Status cmd_contact_set(CommandCall& call, const ContactIdCommandArgs& a) {
  Link node = TRY(command_node(call));
  return contact_block_archive(*node, a.id, call.command);
}

Status cmd_contact_remove(CommandCall& call, const ContactIdArgs& a) {
  Link node = TRY(command_node(call));
  return contact_remove(*node, a.id);
}

Status cmd_family_show(CommandCall& call, const ContactIdCommandArgs& a) {
  Link node = TRY(command_node(call));
  return contact_show_family_profile(*node, a.id, call.command);
}

Status cmd_get(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(comm_get_event(*node));
  return {};
}

Status cmd_put(CommandCall& call, const ProfilePutArgs& a) {
  Link node = TRY(command_node(call));
  // A refused profile returns here, so "comm_saved" is emitted only after the store succeeded.
  TRY(comm_profile_put(*node, a.data));
  call.emit(Json{{"type", "comm_saved"}});
  return {};
}

Status cmd_folds(CommandCall& call) {
  Link node = TRY(command_node(call));
  return comm_folds_save(*node, call.command);
}

Status cmd_profile_pick(CommandCall& call, const ProfilePickArgs& a) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "comm_profile_pick",
                     [node, which = a.which]() { return comm_profile_pick_task(node, which); });
  return {};
}

// Reached through the "?contact=" code route set up in attach, not through a command row, which is
// why build_rows has no "comm_add". The text is copied into the task because the call ends before
// the request does.
Status route_contact_code(CommandCall& call, const Link& node, std::string text) {
  start_command_task(call.state, "comm_add", [node, text]() { return contact_send_request(node, text); });
  return {};
}

// Plain rows serve handlers that take no parsed arguments, though cmd_folds still reads the raw
// command. typed_row is for handlers with an argument struct, whose fields are parsed before the
// handler runs.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"comm_contacts", kBoth, kShort, {}, cmd_contacts},
      {"comm_get", kBoth, kShort, {}, cmd_get},
      {"comm_add_cancel", kBoth, kSilent, {}, cmd_add_cancel},
      typed_row<AnswerArgs, cmd_answer>("comm_answer", kBoth, kShort),
      typed_row<ContactIdCommandArgs, cmd_contact_set>("comm_contact_set", kBoth, kShort),
      typed_row<ContactIdArgs, cmd_contact_remove>("comm_contact_remove", kBoth, kShort),
      typed_row<ContactIdCommandArgs, cmd_family_show>("comm_family_show", kBoth, kShort),
      {"comm_folds", kBoth, kShort, {CMD()}, cmd_folds},
      typed_row<ProfilePutArgs, cmd_put>("comm_put", kBoth, kShort),
      typed_row<ProfilePickArgs, cmd_profile_pick>("comm_profile_pick", kBoth, kShort),
      {"comm_qr", kBoth, kShort, {}, cmd_qr},
  };
}

// Takes its arguments by value so that the blocking work owns them while the coroutine in
// kind_comm_sync is suspended.
Json sync_serve_blocking(Link node, std::string peer, Json request) { return comm_sync_serve(*node, peer, request); }

asio::awaitable<Result<Json>> kind_comm_sync(LinkRequest& r) {
  co_return co_await run_blocking(sync_serve_blocking, r.node, r.peer, r.req);
}

// Holds no state; each call goes to the node passed in, so one object can serve under both
// interfaces it is published as.
class PublishedApi final : public ContactsApi {
 public:
  Json contacts_event(LinkNode& node) const override { return comm_contacts_event(node); }
  Result<Json> writable(LinkNode& node, std::string_view id) const override { return contact_get_writable(node, id); }
  Result<std::optional<Json>> owner_of_device(LinkNode& node, std::string_view device_id) const override {
    // A failed read is returned as an error, apart from the empty optional that means no active
    // contact owns the device. A caller must not treat the two alike.
    ContactList list = TRY(contacts_load(node));
    return contact_find_by_device(list, device_id);
  }
};

class PairingProfiles final : public PairingPeerSummary {
 public:
  Json summary(LinkNode& n) const override { return contacts::communicator_summary(n); }
  Result<bool> check(LinkNode& n, const Json& other) const override {
    return contacts::communicator_pair_check(n, other);
  }
  void ask_choice(LinkNode& n, std::string_view id, std::string_view name, const Json& other) const override {
    contacts::communicator_ask_choice(n, id, name, other);
  }
};

// Carries no data of its own: what belongs to one node lives in the ContactsState that attach
// adds.
class ContactsFeature final : public Feature {
 public:
  std::string_view name() const override { return "contacts"; }
  std::span<const CommandRow> command_rows() const override {
    // Built once, on first use, and kept until the program ends, so the returned span stays valid.
    // Initialisation of a local static is thread-safe.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    // contacts_state looks this object up by its type, so code that takes the contacts lock
    // depends on this step.
    setup.add_state(std::make_shared<ContactsState>());
    auto api = std::make_shared<PublishedApi>();
    setup.publish<ContactsApi>(api);
    // The same object goes out under the base interface too, so code that knows only
    // NotifyContactsSource gets the same contact event.
    setup.publish<NotifyContactsSource>(api);
    setup.publish<PairingPeerSummary>(std::make_shared<PairingProfiles>());
    setup.add_kind(LinkKind{"comm_sync", KindSender::kOwn, false, kind_comm_sync});
    setup.add_protocol(FeatureProtocol{std::string(kContactAlpn), true, contacts::make_contact_handler});
    setup.add_code_route(FeatureCodeRoute{"?contact=", route_contact_code});
    // Coming back to the screen starts a sync only when the event asks for it.
    setup.subscribe<ScreenBack>([](const Link& node, const ScreenBack& back) {
      if (back.sync_contacts) comm_sync_spawn(node);
    });
    // The devices of active contacts get in also while strangers fill their slots.
    setup.add_known_peers([](LinkNode& n) {
      std::vector<std::string> ids;
      auto list = contacts_load(n);
      // If the list cannot be read, no device is named as known; the error itself goes no further.
      // Blocked contacts are left out below, since contact_is_active refuses them.
      if (!list) return ids;
      for (const Json& record : *list) {
        if (!contact_is_active(record)) continue;
        // The ids come from a temporary vector that lives for the whole loop, so moving them out
        // is fine.
        for (std::string& id : contact_device_ids(record)) ids.push_back(std::move(id));
      }
      return ids;
    });
    // The worker is spawned at start and not during attach, because it needs a running node: its
    // executor and a shared handle to it.
    setup.on_start([](const Link& node) {
      spawn(node->executor, contact_outbox_worker(node), "contact_outbox_worker");
    });
    return {};
  }
};

}  // namespace

// Works only on a node to which attach has added the state.
ContactsState& contacts_state(LinkNode& node) { return node.feature<ContactsState>(); }

std::shared_ptr<const Feature> contacts_feature() { return std::make_shared<ContactsFeature>(); }

}  // namespace korvel
