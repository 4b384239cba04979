#include <utility>

#include "base/runtime.h"
#include "core/config.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "features/home/home.h"
#include "features/home/home_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kArgNode = "node";
constexpr std::string_view kArgCmd = "cmd";

Status handle_home_watch(CommandCall& call) {
  Link node = TRY(command_node(call));
  home_watch_start(node, call.args.text(kArgNode));
  return {};
}

Status handle_home_unwatch(CommandCall& call) {
  Link node = TRY(command_node(call));
  home_watch_stop(node, call.args.text(kArgNode));
  return {};
}

Status handle_home_cmd(CommandCall& call) {
  Link node = TRY(command_node(call));
  spawn(node->executor, home_cmd_task(node, call.args.text(kArgNode), call.args.value(kArgCmd)), "home cmd");
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"home_watch", kBoth, kShort, {T(kArgNode)}, handle_home_watch},
      {"home_unwatch", kBoth, kShort, {T(kArgNode)}, handle_home_unwatch},
      {"home_cmd", kBoth, kShort, {T(kArgNode), V(kArgCmd)}, handle_home_cmd},
  };
}

void on_start(const Link& node) {
  node->update_hooks([](LinkHooks& h) {
    auto before = h.owner_lost;
    h.owner_lost = [before](const Link& n) {
      if (before) before(n);
      if (n->env->headless()) spawn(n->executor, home_pair_code_task(n), "home pair code");
    };
  });
  home_start(node);
}

class HomeFeature final : public Feature {
 public:
  std::string_view name() const override { return "home"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<HomeFeatureState>();
    state->kinds = home_kind_table();
    setup.add_state(std::move(state));
    setup.add_protocol(FeatureProtocol{std::string(kHomeAlpn), true, make_home_handler});
    setup.on_start(on_start);
    return {};
  }
};

}  // namespace

HomeFeatureState& home_state(LinkNode& node) { return node.feature<HomeFeatureState>(); }

std::shared_ptr<const Feature> home_feature() { return std::make_shared<HomeFeature>(); }

}  // namespace korvel
