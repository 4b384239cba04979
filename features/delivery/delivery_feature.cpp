#include <utility>

#include "base/runtime.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "features/delivery/delivery_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

struct TransferPauseArgs {
  bool on = true;
  static constexpr auto fields() { return std::tuple{arg::flag("on", true, &TransferPauseArgs::on)}; }
};

// "xfer_cancel" and "xfer_retry".
struct TransferItemArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &TransferItemArgs::id)}; }
};

asio::awaitable<Result<Json>> kind_announce(LinkRequest& r) {
  co_return co_await transfer_on_announce(r.node, r.req, r.peer);
}
asio::awaitable<Result<Json>> kind_retry(LinkRequest& r) { co_return transfer_on_peer_retry(r.node, r.req, r.peer); }
asio::awaitable<Result<Json>> kind_cancel(LinkRequest& r) { co_return transfer_on_peer_cancel(r.node, r.req, r.peer); }

void on_build(const Link& node) {
  node->update_hooks([](LinkHooks& h) {
    h.check.resume_requests = [](Link n, std::string id) { return transfer_resume_pending(std::move(n), std::move(id)); };
  });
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
  transfer_emit_progress(node, true);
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

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"transfer_state", kOpen, kLong, {}, handle_transfer_state},
      typed_row<TransferPauseArgs, handle_transfer_pause>("transfer_pause", kOpen, kLong),
      {"transfer_cancel", kOpen, kLong, {}, handle_transfer_cancel},
      {"xfer_list", kBoth, kLong, {}, handle_transfer_item_list},
      {"xfer_clear", kBoth, kLong, {}, handle_transfer_item_clear},
      typed_row<TransferItemArgs, handle_transfer_item_cancel>("xfer_cancel", kBoth, kLong),
      typed_row<TransferItemArgs, handle_transfer_item_retry>("xfer_retry", kBoth, kLong),
  };
}

class DeliveryFeature final : public Feature {
 public:
  std::string_view name() const override { return "delivery"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(delivery_state_load(setup.data_dir()));
    setup.add_kind(LinkKind{"xfer_announce", KindSender::kOwn, false, kind_announce});
    setup.add_kind(LinkKind{"xfer_retry", KindSender::kOwn, false, kind_retry});
    setup.add_kind(LinkKind{"xfer_cancel", KindSender::kOwn, false, kind_cancel});
    setup.on_build(on_build);
    return {};
  }
};

}  // namespace

DeliveryState* delivery_state(const LinkNode& node) { return node.feature_if<DeliveryState>(); }

TransferCloudHooks delivery_cloud_hooks(const LinkNode& node) {
  DeliveryState* st = delivery_state(node);
  if (!st) return {};
  std::lock_guard lock(st->hooks_mu);
  return st->cloud;
}

void transfer_set_cloud_hooks(LinkNode& node, TransferCloudHooks hooks) {
  DeliveryState* st = delivery_state(node);
  if (!st) return;
  std::lock_guard lock(st->hooks_mu);
  st->cloud = std::move(hooks);
}

std::shared_ptr<const Feature> delivery_feature() { return std::make_shared<DeliveryFeature>(); }

}  // namespace korvel
