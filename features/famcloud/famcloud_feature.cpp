/*
 * Connects the family cloud to its host node and answers its "fc_" requests. On attach, the saved
 * grants are read into one FamcloudState, which the node then holds and famcloud_state hands out
 * to the rest of the feature. Once the node starts, a table binds request kinds to small
 * coroutines. These take their arguments from the request JSON, call the feature's functions and
 * wrap the outcome as an answer, or pass the error on unchanged.
 */
#include <array>
#include <string_view>
#include <utility>

#include "core/link/node.h"
#include "features/famcloud/famcloud.h"
#include "features/famcloud/famcloud_internal.h"
#include "features/home/home.h"

namespace korvel {
namespace famcloud {
namespace {

using Answer = asio::awaitable<Result<std::optional<Json>>>;

Answer home_state(HomeAct& act) { co_return std::optional<Json>(state_json(*act.node)); }

Answer home_grant(HomeAct& act) {
  const std::string id = CO_TRY(grant_create(*act.node, json::text_or_empty(act.req, "contact"), json::text_or_empty(act.req, "fid"),
                                          json::text_or_empty(act.req, "name"), home_arg_quota(act.req, "quota_gb")));
  co_return std::optional<Json>(Json{{"type", "fc"}, {"kind", "granted"}, {"id", id}});
}

// The quota is set first, so the state sent back already shows it and the asker needs no second
// request.
Answer home_quota(HomeAct& act) {
  CO_TRY(set_quota(*act.node, json::text_or_empty(act.req, "id"), home_arg_quota(act.req, "quota_gb")));
  co_return std::optional<Json>(state_json(*act.node));
}

Answer home_release(HomeAct& act) {
  const std::string id = json::text_or_empty(act.req, "id");
  const bool done = CO_TRY(grant_release(*act.node, id));
  co_return std::optional<Json>(Json{{"type", "fc"}, {"kind", "release"}, {"id", id}, {"done", done}});
}

Answer home_release_cancel(HomeAct& act) {
  CO_TRY(release_cancel(*act.node, json::text_or_empty(act.req, "id")));
  co_return std::optional<Json>(state_json(*act.node));
}

Answer home_device(HomeAct& act) {
  CO_TRY(drop_device(*act.node, json::text_or_empty(act.req, "id"), json::text_or_empty(act.req, "dev")));
  co_return std::optional<Json>(state_json(*act.node));
}

// The link handle itself is passed on, not a node reference as in the handlers above, because this
// call is awaited and may suspend.
Answer home_ticket(HomeAct& act) {
  std::string id = json::text_or_empty(act.req, "id");
  Result<Json> ev = co_await ticket_task(act.node, std::move(id));
  if (!ev) co_return std::unexpected(std::move(ev).error());
  co_return std::optional<Json>(std::move(*ev));
}

Answer home_offer_parts(HomeAct& act) {
  std::string id = json::text_or_empty(act.req, "id");
  Result<Json> ev = co_await offer_parts(act.node, std::move(id));
  if (!ev) co_return std::unexpected(std::move(ev).error());
  co_return std::optional<Json>(std::move(*ev));
}

}  // namespace

void serve_home_kinds(LinkNode& node) {
  const std::pair<std::string_view, HomeActHandler> kinds[] = {
      {"fc_state", home_state},        {"fc_grant", home_grant},
      {"fc_quota", home_quota},        {"fc_release", home_release},
      {"fc_release_cancel", home_release_cancel}, {"fc_device", home_device},
      {"fc_ticket", home_ticket},      {"fc_offer_parts", home_offer_parts},
  };
  for (const auto& [type, handler] : kinds) (void)home_kind_serve(node, type, handler);
}

// Finds the one instance that attach gave to the node, so it may be called only after attach.
FamcloudState& famcloud_state(LinkNode& node) { return node.feature<FamcloudState>(); }

namespace {

// An "fc_" name that is no row still reaches the command layer (command_start), which
// answers it as the feature's own unknown command.
constexpr std::array<std::string_view, 1> kPrefixes{"fc_"};

class FamcloudFeature final : public Feature {
 public:
  std::string_view name() const override { return "famcloud"; }
  // The namespace prefix is needed: a bare command_rows() would name this very method and recurse
  // without end.
  std::span<const CommandRow> command_rows() const override { return famcloud::command_rows(); }
  std::span<const std::string_view> command_prefixes() const override { return kPrefixes; }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<FamcloudState>();
    state->state_path = setup.data_dir() / kStateFile;
    // Uses the path set just above. The grants must be in place before add_state, which takes the
    // pointer away.
    state->grants = owner_read(state->state_path, setup.env()).grants;
    setup.add_state(std::move(state));
    setup.add_protocol(FeatureProtocol{std::string(kFamcloudAlpn), true, make_handler});
    publish_api(setup);
    // Attach has only the setup at hand; both calls need the running node, so they wait for its
    // start.
    setup.on_start([](const Link& node) {
      serve_home_kinds(*node);
      sweep_leftovers(*node);
    });
    return {};
  }
};

}  // namespace
}  // namespace famcloud

std::shared_ptr<const Feature> famcloud_feature() { return std::make_shared<famcloud::FamcloudFeature>(); }

}  // namespace korvel
