/*
 * Connects the home feature to the node and to the command dispatcher. On attach it creates the
 * shared state, fills its table of kinds, and registers the event tap, the protocol handler and
 * the start step. The three commands resolve their node first and then call the client side: the
 * watch commands act at once, while "home_cmd" runs as a task. The other files of the feature
 * reach the same state through home_state.
 */
#include <utility>

#include "base/runtime.h"
#include "core/config.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "features/home/home.h"
#include "features/home/home_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

struct NodeArgs {
  std::string node;
  static constexpr auto fields() { return std::tuple{arg::text("node", &NodeArgs::node)}; }
};

struct HomeCmdArgs {
  std::string node;
  Json cmd;
  static constexpr auto fields() {
    return std::tuple{arg::text("node", &HomeCmdArgs::node), arg::value("cmd", &HomeCmdArgs::cmd)};
  }
};

Status handle_home_watch(CommandCall& call, const NodeArgs& a) {
  Link node = TRY(command_node(call));
  home_watch_start(node, a.node);
  return {};
}

Status handle_home_unwatch(CommandCall& call, const NodeArgs& a) {
  Link node = TRY(command_node(call));
  home_watch_stop(node, a.node);
  return {};
}

Status handle_home_cmd(CommandCall& call, const HomeCmdArgs& a) {
  Link node = TRY(command_node(call));
  // The command succeeds as soon as the task is started; the node's answer or failure comes later
  // as a "home" event. The arguments are copied into the task because `a` is only a reference.
  spawn(node->executor, home_cmd_task(node, a.node, a.cmd), "home cmd");
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<NodeArgs, handle_home_watch>("home_watch", kBoth, kShort),
      typed_row<NodeArgs, handle_home_unwatch>("home_unwatch", kBoth, kShort),
      typed_row<HomeCmdArgs, handle_home_cmd>("home_cmd", kBoth, kShort),
  };
}

void on_start(const Link& node) {
  home_start(node);
}

class HomeFeature final : public Feature {
 public:
  std::string_view name() const override { return "home"; }
  std::span<const CommandRow> command_rows() const override {
    // Built once on first use and kept for the life of the program, so the returned span stays
    // valid.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<HomeFeatureState>();
    state->kinds = home_kind_table();
    // The tap takes its share of the feed here, before the next line moves `state` away.
    setup.add_event_tap(home_feed_tap(state->feed));
    setup.add_state(std::move(state));
    setup.add_protocol(FeatureProtocol{std::string(kHomeAlpn), true, make_home_handler});
    setup.on_start(on_start);
    // A server left with no owner shows a new pairing code.
    setup.subscribe<OwnerLost>([](const Link& node, const OwnerLost&) {
      if (node->env->headless()) spawn(node->executor, home_pair_code_task(node), "home pair code");
    });
    return {};
  }
};

}  // namespace

HomeFeatureState& home_state(LinkNode& node) { return node.feature<HomeFeatureState>(); }

std::shared_ptr<const Feature> home_feature() { return std::make_shared<HomeFeature>(); }

}  // namespace korvel
