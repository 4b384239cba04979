#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/proxy/proxy_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// How long another own device gets to take a new route.
constexpr std::chrono::seconds kRouteForLimit{30};

struct RouteSetArgs {
  std::string via;
  static constexpr auto fields() { return std::tuple{arg::text("via", &RouteSetArgs::via)}; }
};

struct ExitSetArgs {
  bool allow = false;
  static constexpr auto fields() { return std::tuple{arg::flag("allow", false, &ExitSetArgs::allow)}; }
};

struct RouteForArgs {
  std::string id, via;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &RouteForArgs::id), arg::text("via", &RouteForArgs::via)};
  }
};

Status handle_proxy_state(CommandCall& call) {
  Link node = TRY(command_node(call));
  proxy_emit_state(*node);
  return {};
}

Status handle_route_set(CommandCall& call, const RouteSetArgs& a) {
  Link node = TRY(command_node(call));
  return set_browser_route(node, a.via);
}

Status handle_exit_set(CommandCall& call, const ExitSetArgs& a) {
  Link node = TRY(command_node(call));
  return set_internet_exit(node, a.allow);
}

// Saving the route writes a file, so it runs on the blocking pool.
Result<Json> serve_route(Link node, Json request) {
  TRY(set_browser_route(node, json::member_as<std::string>(request, "via").value_or("")));
  return Json{{"ok", true}};
}

asio::awaitable<Result<Json>> kind_route(LinkRequest& r) { co_return co_await run_blocking(serve_route, r.node, r.req); }

Status route_here(Link node, std::string via) { return set_browser_route(node, via); }

// The browser route of one own device: this one directly, another by its "route" request.
asio::awaitable<void> route_for_task(Link node, std::string id, std::string via) {
  Status changed;
  if (id == own_id(*node)) {
    changed = co_await run_blocking(route_here, node, via);
  } else {
    Json request{{"t", "route"}, {"via", via}};
    auto answer = co_await own_device_request_within(node, id, std::move(request), kRouteForLimit);
    if (!answer) changed = fail(std::move(answer).error());
  }
  if (!changed) emit_error(*node, fmt::format("«{}»: маршрут не сменён: {:#}", device_name_of(*node, id), changed.error()));
}

Status handle_route_for(CommandCall& call, const RouteForArgs& a) {
  Link node = TRY(command_node(call));
  std::string id = a.id;
  std::string via = a.via;
  start_command_task(call.state, "route_for", [node, id, via]() { return route_for_task(node, id, via); });
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"proxy_state", kOpen, kSilent, {}, handle_proxy_state},
      typed_row<RouteSetArgs, handle_route_set>("route_set", kBoth, kShort),
      typed_row<ExitSetArgs, handle_exit_set>("exit_set", kBoth, kShort),
      typed_row<RouteForArgs, handle_route_for>("route_for", kBoth, kLong),
  };
}

class PublishedProxy final : public ProxyApi {
 public:
  explicit PublishedProxy(std::shared_ptr<ProxyFeatureState> state) : state_(std::move(state)) {}
  void add(std::string name, LocalService serve) override {
    std::lock_guard lock(state_->services_mu);
    state_->services[std::move(name)] = std::move(serve);
  }
  void emit_state(LinkNode& node) override { proxy_emit_state(node); }

 private:
  std::shared_ptr<ProxyFeatureState> state_;
};

class ProxyFeature final : public Feature {
 public:
  explicit ProxyFeature(ProxyFeatureOptions options) : options_(options) {}
  std::string_view name() const override { return "proxy"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<ProxyFeatureState>();
    setup.publish<ProxyApi>(std::make_shared<PublishedProxy>(state));
    setup.add_state(std::move(state));
    setup.add_kind(LinkKind{"tcp", KindSender::kOwn, false, serve_exit_tcp});
    setup.add_kind(LinkKind{"route", KindSender::kOwn, false, kind_route});
    setup.on_start([fail_bind = options_.fail_bind](const Link& node) { proxy_listen(node, fail_bind); });
    setup.subscribe<StartStatesWanted>([](const Link& node, const StartStatesWanted&) { proxy_emit_state(*node); });
    setup.subscribe<StatusAsked>([](const Link& node, const StatusAsked& asked) {
      (*asked.status)["socks_port"] = proxy_credentials(*node).port;
    });
    setup.subscribe<StealthChanged>([](const Link& node, const StealthChanged& changed) {
      if (changed.on) proxy_state_of(*node).tunnels.stop(true);
      proxy_emit_state(*node);
    });
    return {};
  }

 private:
  const ProxyFeatureOptions options_;
};

}  // namespace

TunnelTicket TunnelSet::ticket() const {
  std::lock_guard lock(mu_);
  return stops_;
}

std::optional<uint64_t> TunnelSet::add(bool via_device, std::shared_ptr<Notify> stop, TunnelTicket since) {
  std::lock_guard lock(mu_);
  if (via_device && stops_.via_device_stops != since.via_device_stops) return std::nullopt;
  const uint64_t id = next_++;
  entries_.emplace(id, Entry{via_device, std::move(stop)});
  return id;
}

void TunnelSet::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void TunnelSet::stop(bool only_via_device) {
  std::vector<std::shared_ptr<Notify>> stops;
  {
    std::lock_guard lock(mu_);
    if (only_via_device) ++stops_.via_device_stops;
    for (const auto& [id, e] : entries_) {
      if (!only_via_device || e.via_device) stops.push_back(e.stop);
    }
  }
  for (const auto& s : stops) s->notify_one();
}

std::size_t TunnelSet::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool TunnelSet::take_relay_thread(int cap) {
  int n = relay_threads_.load();
  while (n < cap && !relay_threads_.compare_exchange_weak(n, n + 1)) {
  }
  return n < cap;
}

void TunnelSet::give_relay_thread() { relay_threads_.fetch_sub(1); }

ProxyFeatureState& proxy_state_of(LinkNode& node) { return node.feature<ProxyFeatureState>(); }

ProxyCredentials proxy_credentials(LinkNode& node) {
  ProxyFeatureState& state = proxy_state_of(node);
  std::lock_guard lock(state.creds_mu);
  return state.creds;
}

void proxy_set_limits(LinkNode& node, ProxyLimits limits) {
  ProxyFeatureState& state = proxy_state_of(node);
  std::lock_guard lock(state.limits_mu);
  state.limits = limits;
}

std::size_t proxy_open_connections(LinkNode& node) { return proxy_state_of(node).connections.load(); }
std::size_t proxy_open_tunnels(LinkNode& node) { return proxy_state_of(node).tunnels.size(); }

std::shared_ptr<const Feature> proxy_feature(ProxyFeatureOptions options) {
  return std::make_shared<ProxyFeature>(options);
}

}  // namespace korvel
