// The feature's registration: its state, what it publishes for the postman and the chat,
// and the commands "comm_devices" and "comm_diag".
#include "base/runtime.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"
#include "features/presence/presence.h"
#include "features/presence/presence_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Hooks presence into the node: attach() registers the shared state, publishes thin adapters for
// the postman and the chat, and subscribes to contacts that become active so that their device is
// probed. The adapters hold no data; both end in the same presence functions, which work on the
// PresenceState that presence_state() finds on the node. Both commands take a contact id and
// resolve the node first.
struct IdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &IdArgs::id)}; }
};

class ForPostman final : public PostmanPresenceApi {
 public:
  uint8_t device_priority(LinkNode& node, std::string_view device_id) const override {
    return presence_device_priority(node, device_id);
  }
  std::optional<Json> status_for(LinkNode& node, const Json& contact) const override {
    return presence_status_for(node, contact);
  }
  void on_status(LinkNode& node, const Json& contact, std::string_view device_id, const Json& status) const override {
    // Passing false for `here` refreshes when the device was heard but leaves its `here_at` alone,
    // so such a status does not put off the next ping.
    presence_on_status(node, contact, device_id, status, false);
  }
  void refresh_my_status(LinkNode& node) const override { presence_refresh_my_status(node); }
  asio::awaitable<void> announce_task(Link node) const override { return presence_announce_task(std::move(node)); }
};

class ForChat final : public ChatPresenceApi {
 public:
  void on_status(LinkNode& node, const Json& contact, std::string_view device, const Json& status,
                 bool here) const override {
    // A true `here` stamps `here_at` with the current time, from which the ping interval is
    // measured.
    presence_on_status(node, contact, device, status, here);
  }
  std::optional<Json> status_for(LinkNode& node, const Json& contact) const override {
    return presence_status_for(node, contact);
  }
};

Status cmd_comm_devices(CommandCall& call, const IdArgs& a) {
  Link node = TRY(command_node(call));
  // A returned text means failure and an empty optional success. The text goes in as an argument,
  // not as the format, so braces in it do no harm.
  if (auto error = presence_contact_online(node, a.id)) return fail(ErrorKind::kInvalid, "{}", *error);
  return {};
}

Status cmd_comm_diag(CommandCall& call, const IdArgs& a) {
  Link node = TRY(command_node(call));
  // Copied because the task may still run after this call has returned, when the reference `a` is
  // no longer valid.
  std::string id = a.id;
  start_command_task(call.state, "comm_diag", [node, id]() { return comm_diag_run(node, id); });
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<IdArgs, cmd_comm_devices>("comm_devices", kBoth, kShort),
      typed_row<IdArgs, cmd_comm_diag>("comm_diag", kBoth, kShort),
  };
}

class PresenceFeature final : public Feature {
 public:
  std::string_view name() const override { return "presence"; }
  std::span<const CommandRow> command_rows() const override {
    // The returned span points into this vector, so it has to be static.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<PresenceState>());
    setup.publish<PostmanPresenceApi>(std::make_shared<ForPostman>());
    setup.publish<ChatPresenceApi>(std::make_shared<ForChat>());
    // A new contact's device was just heard: its status is asked at once, and its answer
    // counts it as on line.
    setup.subscribe<ContactBecameActive>([](const Link& node, const ContactBecameActive& e) {
      auto addr = contact_device_addr(e.contact, e.device);
      auto status = presence_status_for(*node, e.contact);
      // The probe carries this device's own status, so in stealth mode, where there is none,
      // nothing is sent.
      if (!addr || !status) return;
      spawn(node->executor, presence_probe_device(node, std::move(*addr), e.contact, std::move(*status), e.device),
            "presence probe");
    });
    return {};
  }
};

}  // namespace

PresenceState& presence_state(LinkNode& node) { return node.feature<PresenceState>(); }

std::shared_ptr<const Feature> presence_feature() { return std::make_shared<PresenceFeature>(); }

}  // namespace korvel
