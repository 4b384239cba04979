/*
 * Plugs the transfer queue and the postman into a node. On attach the feature puts their two state
 * objects on the node, publishes the interfaces through which other features reach them,
 * subscribes to node events and registers three link requests. Window commands and requests from
 * own devices then take the same short path: an adapter here gets the node and hands over to a
 * transfer_ or postman_ function, which does the work on the node's state. The adapters hold no
 * state themselves.
 */
#include <utility>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/connector.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "core/link/comm_log.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery_internal.h"
#include "features/delivery/delivery_ports.h"
#include "features/delivery/postman_internal.h"
#include "features/notify/notify.h"
#include "features/notify/notify_ports.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Both defaults are true, so a command without "on" pauses; resuming takes an explicit false.
struct TransferPauseArgs {
  bool on = true;
  static constexpr auto fields() { return std::tuple{arg::flag("on", true, &TransferPauseArgs::on)}; }
};

struct ActivityArgs {
  std::string id;
  std::string what;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &ActivityArgs::id), arg::text("what", &ActivityArgs::what)};
  }
};

// "xfer_cancel" and "xfer_retry".
struct TransferItemArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &TransferItemArgs::id)}; }
};

// The request is taken by reference, so the caller must keep it alive until this coroutine ends.
// The asking device's id comes from r.peer, apart from the request body.
asio::awaitable<Result<Json>> kind_announce(LinkRequest& r) {
  co_return co_await transfer_on_announce(r.node, r.req, r.peer);
}
// Nothing is awaited here; it is a coroutine only to fit the handler type. The inner call returns
// plain JSON, so a refusal travels inside the answer and not as an error Result. The same holds
// for cancel.
asio::awaitable<Result<Json>> kind_retry(LinkRequest& r) { co_return transfer_on_peer_retry(r.node, r.req, r.peer); }
asio::awaitable<Result<Json>> kind_cancel(LinkRequest& r) { co_return transfer_on_peer_cancel(r.node, r.req, r.peer); }

// A device that is back gets the transfer requests kept for it.
class ResumeKept final : public KeptRequests {
 public:
  // Not a coroutine itself: both arguments are moved into the by-value parameters of the returned
  // one, so it doesn't depend on this object.
  asio::awaitable<void> resume(Link n, std::string id) const override {
    return transfer_resume_pending(std::move(n), std::move(id));
  }
};

// An event handler can't await, so the queue check is spawned and may still be running when the
// announcement is made.
void on_cloud_opened(const Link& node, const CloudOpened&) {
  comm_log(*node, "Облако открыто");
  postman_spawn(*node, postman_check_queue(node), "postman queue check");
  postman_announce_online(node, "Облако открыто");
}

// An empty optional means success. A refusal text is passed as a format argument, so braces in it
// stay literal.
Status handle_activity(CommandCall& call, const ActivityArgs& a) {
  Link node = TRY(command_node(call));
  if (auto refused = chat_send_activity(*node, a.id, a.what)) return fail(ErrorKind::kInvalid, "{}", *refused);
  return {};
}

Status handle_transfer_item_list(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(transfer_items(*node));
  return {};
}

Status handle_transfer_item_clear(CommandCall& call) {
  Link node = TRY(command_node(call));
  transfer_clear_finished(node);
  return {};
}

// Success means only that the task was started. The command has ended by the time the transfer is
// looked at, so the task gets its own copy of the id and the output sink for later errors.
Status start_transfer_item_task(CommandCall& call, const std::string& id, bool retry) {
  Link node = TRY(command_node(call));
  spawn(node->executor, transfer_item_command_task(node, call.state.output, id, retry),
        retry ? "xfer_retry task" : "xfer_cancel task");
  return {};
}
Status handle_transfer_item_retry(CommandCall& call, const TransferItemArgs& a) {
  return start_transfer_item_task(call, a.id, true);
}
Status handle_transfer_item_cancel(CommandCall& call, const TransferItemArgs& a) {
  return start_transfer_item_task(call, a.id, false);
}

Status handle_transfer_state(CommandCall& call) {
  Link node = TRY(command_node(call));
  // Null means the view already went to every window; emitting here too would show it to the asker
  // twice.
  if (Json idle = transfer_progress_answer(node); !idle.is_null()) call.emit(idle);
  return {};
}

Status handle_transfer_pause(CommandCall& call, const TransferPauseArgs& a) {
  Link node = TRY(command_node(call));
  transfer_set_paused(node, a.on);
  return {};
}

Status handle_transfer_cancel(CommandCall& call) {
  Link node = TRY(command_node(call));
  transfer_cancel_all(node);
  return {};
}

// Two similar names differ in scope: "transfer_cancel" takes no arguments and cancels the Cloud
// uploads as a whole, "xfer_cancel" cancels the one item with the given id.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"transfer_state", kOpen, kLong, {}, handle_transfer_state},
      typed_row<TransferPauseArgs, handle_transfer_pause>("transfer_pause", kOpen, kLong),
      {"transfer_cancel", kOpen, kLong, {}, handle_transfer_cancel},
      {"xfer_list", kBoth, kShort, {}, handle_transfer_item_list},
      {"xfer_clear", kBoth, kShort, {}, handle_transfer_item_clear},
      typed_row<TransferItemArgs, handle_transfer_item_cancel>("xfer_cancel", kBoth, kShort),
      typed_row<TransferItemArgs, handle_transfer_item_retry>("xfer_retry", kBoth, kShort),
      typed_row<ActivityArgs, handle_activity>("comm_act", kBoth, kShort),
  };
}

class PublishedApi final : public NotifyTransferSource {
 public:
  Json status(LinkNode& node) const override { return transfer_status(node); }
};

class PublishedPostman final : public ChatPostmanApi {
 public:
  void kick(LinkNode& node, std::string_view contact, std::string_view reason, bool wake) const override {
    postman_kick(node, contact, reason, wake);
  }
  // The only call of this interface that reports failure to the chat; the other three return
  // nothing.
  Status queue_request(LinkNode& node, std::string_view contact, const Json& request) const override {
    return postman_queue_request(node, contact, request);
  }
  void request_queued(LinkNode& node, std::string_view contact, const Json& item) const override {
    postman_request_queued(node, contact, item);
  }
  void on_contact_online(LinkNode& node, std::string_view contact, std::string_view device,
                         std::string_view reason) const override {
    postman_on_contact_online(node, contact, device, reason);
  }
};

class DeliveryFeature final : public Feature {
 public:
  std::string_view name() const override { return "delivery"; }
  std::span<const CommandRow> command_rows() const override {
    // Built once, on the first call, and never changed afterwards. The returned span points into
    // this vector, so it must stay static.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  // The handlers capture nothing and receive the node with each event, so a subscription never
  // keeps a node alive.
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(delivery_state_load(setup.data_dir(), setup.env()));
    setup.publish<NotifyTransferSource>(std::make_shared<PublishedApi>());
    setup.add_state(std::make_shared<PostmanState>());
    setup.publish<ChatPostmanApi>(std::make_shared<PublishedPostman>());
    setup.publish<KeptRequests>(std::make_shared<ResumeKept>());
    setup.subscribe<CloudOpened>(on_cloud_opened);
    // Back after an absence: fresh connections, and the next announcement goes at once.
    setup.subscribe<BackFromAway>([](const Link& node, const BackFromAway& back) {
      (void)postman_reconnect_all(node, back.reason, back.own_devices);
      // This also clears the kick throttle of the own devices' chat sync, when that feature is
      // present.
      postman_reset_announce(node);
    });
    setup.subscribe<ScreenBack>(
        [](const Link& node, const ScreenBack& back) { postman_announce_online(node, back.reason); });
    // Two people who just became contacts were both heard: typing and queues go at once.
    setup.subscribe<ContactBecameActive>([](const Link& node, const ContactBecameActive& e) {
      // A contact record without a text "id" gives an empty id here, not an error.
      postman_on_contact_online(*node, json::text_or_empty(e.contact, "id"), e.device, "контакт добавлен");
    });
    setup.subscribe<ContactWakePairsRegistered>([](const Link& node, const ContactWakePairsRegistered&) {
      // Uses the variant that clears the 60 s throttle: an announcement made 10 s earlier doesn't
      // hold this one back.
      postman_announce_online_now(node, "пары пробуждения для контактов");
    });
    setup.on_start([](const Link& node) { postman_start(node); });
    // All three kinds change or answer from the queue shared between own devices, hence kOwn as
    // the permitted sender.
    setup.add_kind(LinkKind{"xfer_announce", KindSender::kOwn, false, kind_announce});
    setup.add_kind(LinkKind{"xfer_retry", KindSender::kOwn, false, kind_retry});
    setup.add_kind(LinkKind{"xfer_cancel", KindSender::kOwn, false, kind_cancel});
    return {};
  }
};

}  // namespace

// The node keeps ownership. A const node still yields a mutable state, so constness gives no
// protection against concurrent changes.
DeliveryState* delivery_state(const LinkNode& node) { return node.feature_if<DeliveryState>(); }

// The port is looked up on each call, so the kernel's list serves only while no Cloud feature has
// published one.
std::vector<StorageCandidate> delivery_storage_nodes(LinkNode& node) {
  if (const auto* cloud = node.published<TransferCloudApi>()) return cloud->storage_nodes(node);
  return cloud_storage_nodes(node);
}

std::shared_ptr<const Feature> delivery_feature() { return std::make_shared<DeliveryFeature>(); }

}  // namespace korvel
