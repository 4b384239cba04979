// Registration of the update feature: its state section, command rows, the home node's
// management kinds and the update task.
#include <signal.h>
#include <unistd.h>

#include "core/link/feature.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "core/version.h"
#include "features/home/home.h"
#include "features/notify/notify_ports.h"
#include "features/update/update.h"
#include "features/update/update_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace update;

struct AutoArgs {
  bool on = true;
  static constexpr auto fields() { return std::tuple{arg::flag("on", true, &AutoArgs::on)}; }
};

Status cmd_update_state(CommandCall& call) {
  if (!call.link) {
    call.emit(Json{{"type", "update"},
                   {"state", "starting"},
                   {"current", kCoreVersion},
                   {"latest", ""},
                   {"can_install", false}});
    return {};
  }
  Link node = TRY(command_node(call));
  emit_update(*node);
  return {};
}

Status cmd_update_check(CommandCall& call) {
  Link node = TRY(command_node(call));
  section(*node).wake->notify_one();
  return {};
}

Status cmd_update_install(CommandCall& call) {
  Link node = TRY(command_node(call));
  spawn(node->executor, update_check_now(node), "update install");
  return {};
}

Status cmd_update_auto(CommandCall& call, const AutoArgs& a) {
  Link node = TRY(command_node(call));
  return set_auto(*node, a.on);
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"update_state", kBoth, kSelf, {}, cmd_update_state},
      {"update_check", kBoth, kShort, {}, cmd_update_check},
      {"update_install", kBoth, kShort, {}, cmd_update_install},
      typed_row<AutoArgs, cmd_update_auto>("update_auto", kBoth, kShort),
  };
}

using HomeAnswer = Result<std::optional<Json>>;

void serve_home_kinds(const Link& node) {
  home_kind_serve(*node, "update_state", [](HomeAct& act) -> asio::awaitable<HomeAnswer> {
    co_return std::optional<Json>(update_state_json(*act.node));
  });
  home_kind_serve(*node, "update_check", [](HomeAct& act) -> asio::awaitable<HomeAnswer> {
    section(*act.node).wake->notify_one();
    co_return std::optional<Json>();
  });
  home_kind_serve(*node, "update_install", [](HomeAct& act) -> asio::awaitable<HomeAnswer> {
    spawn(act.node->executor, update_check_now(act.node), "update install");
    co_return std::optional<Json>();
  });
  home_kind_serve(*node, "update_auto", [](HomeAct& act) -> asio::awaitable<HomeAnswer> {
    CO_TRY(set_auto(*act.node, home_arg_switch_on(act.req, "on")));
    co_return std::optional<Json>();
  });
}

// Parsing the roots into a TLS context costs more than a handshake: it is done once at
// start, off the first check's path.
void prepare_tls(std::shared_ptr<Environment> env, std::shared_ptr<TlsContextCache> cache) {
  update_tls_prepare(update_tls_roots(env->variables(), std::move(cache)));
}

asio::awaitable<void> prepare_tls_soon(std::shared_ptr<Environment> env, std::shared_ptr<TlsContextCache> cache) {
  co_await run_blocking(prepare_tls, std::move(env), std::move(cache));
}

void on_start(const Link& node) {
  serve_home_kinds(node);
  if (update_public_key()) spawn(node->executor, prepare_tls_soon(node->env, section(*node).tls), "update tls");
  std::weak_ptr<LinkNode> weak = node;
  spawn(node->executor, update_task(weak, section(*node).wake, node->env->headless()), "update task");
}

class PublishedApi final : public NotifyUpdateSource {
 public:
  nlohmann::json state_json(LinkNode& node) const override { return update_state_json(node); }
};

class UpdateFeature final : public Feature {
 public:
  std::string_view name() const override { return "update"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<UpdateSection>();
    state->settings_file = setup.data_dir() / "link_update.json";
    state->settings = settings_read(state->settings_file, setup.env());
    state->end_process = [] { ::kill(::getpid(), SIGTERM); };
    setup.add_state(std::move(state));
    setup.publish<NotifyUpdateSource>(std::make_shared<PublishedApi>());
    setup.on_start(on_start);
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> update_feature() { return std::make_shared<UpdateFeature>(); }

}  // namespace korvel
