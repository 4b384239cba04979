#include "core/link/link_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/dropped.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/journal.h"
#include "core/link/admission.h"
#include "core/link/connector.h"
#include "core/link/device_requests.h"
#include "core/link/feature.h"
#include "core/link/link_state.h"
#include "core/link/loaders.h"
#include "core/link/lock_state.h"
#include "core/link/own_record.h"
#include "core/link/pairing.h"
#include "core/link/router.h"
#include "core/link/settings.h"
#include "core/link/state_writer.h"
#include "core/service/service_helpers.h"
#include "core/store.h"
#include "core/vault.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The runtime's own executor behind the start task's strand, so that link tasks do not
// all end up serialised on link start's strand.
Executor runtime_executor(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<Executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

std::map<std::string, DevRec> topo_map(std::vector<DevRec> recs) {
  std::map<std::string, DevRec> out;
  for (DevRec& r : recs) {
    std::string id = r.id;
    out.insert_or_assign(std::move(id), std::move(r));  // file order: a repeated id keeps the later record
  }
  return out;
}

// The shared settings. A missing file gets the default written at once; a
// broken one is moved aside and the record's default used.
TarniSettings tarni_load(const fs::path& data_dir, const Sec& sec, const std::string& id, Environment& env) {
  fs::path path = data_dir / "link_tarni.json";
  LoadOutcome outcome;
  TarniSettings s = json_file_or_default<TarniSettings>(
      path, [](std::string_view t) { return tarni_settings_read(t); }, TarniSettings{}, &outcome, &env);
  if (outcome.missing) {
    s = tarni_settings_default(sec, id);
    // Only a file that is not there is written: one that exists but cannot be read now
    // (access, a lock) is left for the next start rather than replaced.
    std::error_code ec;
    if (fs::exists(path, ec) || ec) return s;
    if (auto st = state_file_save(path, [&s] { return tarni_settings_to_text(s); }); !st) {
      env.log(fmt::format("tarni: настройки не записаны: {:#}", st.error()));
    }
  }
  return s;
}

void apply_device_kind_file(const fs::path& data_dir, Sec& sec, bool headless) {
  auto text = read_file(data_dir / "device_kind", 4096);
  if (!text) return;
  if (auto kind = device_kind_file_value(*text, headless)) sec.platform_kind = std::move(*kind);
}

// The id this device had, kept in "link.id" beside the key. Another key in link.key (a
// restored backup, bytes written over it) gives another identity that the own devices
// do not know: that is said in the journal and to the user interface, not taken quietly.
// The node then runs with the key it has, and link.id records the new id.
void own_id_check(const fs::path& data_dir, const std::string& id, const SharedSink& output, Environment& env) {
  const fs::path path = data_dir / "link.id";
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) {
    env.log(fmt::format("link: {}: {}", path_to_text(path), ec.message()));
    return;
  }
  if (exists) {
    auto text = read_file(path, 1024);
    if (!text) {
      env.log(fmt::format("link: прежний id устройства не прочитан: {:#}", text.error()));
      return;
    }
    std::string before = utf8_sanitize(trim_unicode_space(*text));
    if (before == id) return;
    if (before.size() > 64) before.resize(64);
    const std::string detail = fmt::format("было {}, стало {}", before, id);
    env.log(fmt::format("link: ключ link.key дал другой id устройства: {}", detail));
    env.journal(kJournalSecurity, "Ключ связи link.key дал другой id устройства", detail);
    service_emit(output,
                 nlohmann::json{{"type", "error"},
                                {"text", fmt::format("Ключ связи link.key дал другой id устройства ({}): "
                                                     "свои устройства его не узнают, пока их не привяжут "
                                                     "заново или не вернут прежний link.key",
                                                     detail)}});
  }
  if (auto st = state_file_save(path, [&id] { return id + "\n"; }); !st) {
    env.log(fmt::format("link: id устройства не записан: {:#}", st.error()));
  }
}

// The features register themselves for this node; a fault of one stops the start
// before anything is bound.
Status features_attach(FeatureSetup& setup, const FeatureList& features) {
  for (const auto& feature : features) {
    if (Status st = feature->attach(setup); !st) {
      return std::unexpected(std::move(st).error().wrap(fmt::format("функция «{}»", feature->name())));
    }
    if (setup.duplicate_state()) {
      return fail(ErrorKind::kInvalid, "функция «{}»: состояние зарегистрировано дважды", feature->name());
    }
  }
  return {};
}

// The same registrations on a scratch table: a kind served twice, or a protocol
// registered twice, stops the start.
Status registrations_check(FeatureSetup& setup) {
  LinkKinds scratch;
  link_kernel_kinds(scratch);
  for (const LinkKind& kind : setup.kinds()) {
    if (Status st = scratch.add(kind); !st) return std::unexpected(std::move(st).error());
  }
  std::set<std::string_view> alpns;
  for (const FeatureProtocol& p : setup.protocols()) {
    if (!alpns.insert(p.alpn).second) return fail(ErrorKind::kInvalid, "протокол «{}» зарегистрирован дважды", p.alpn);
  }
  return {};
}

// The relay address (none when it is empty), refused when it is not valid.
Result<std::optional<std::string>> relay_address(const LinkStartOptions& options) {
  std::string relay = (options.relay_url ? *options.relay_url : p2p::default_relay_url()).value_or("");
  if (relay.empty()) return std::optional<std::string>();
  if (auto st = p2p::check_relay_url(relay); !st) {
    return std::unexpected(std::move(st).error().wrap(fmt::format("адрес relay «{}»", relay)));
  }
  return std::optional<std::string>(std::move(relay));
}

// What the endpoint binds with: the device key, the relay, the discovery services and the
// UDP port of the last run.
Result<p2p::EndpointConfig> endpoint_config(const Key32& key, const std::optional<std::string>& relay,
                                            const LinkStartOptions& options, const fs::path& data_dir) {
  std::optional<std::string> discovery =
      options.discovery_url ? *options.discovery_url : p2p::default_discovery_url();
  if (discovery && discovery->empty()) discovery.reset();
  auto secret = p2p::SecretKey::from_bytes(key.view());
  if (!secret) return std::unexpected(std::move(secret).error().wrap("ключ связи link.key"));
  p2p::EndpointConfig config;
  config.secret_key = *secret;
  if (relay) config.relay_urls.push_back(*relay);
  config.discovery.dns_url = discovery;
  config.discovery.dht = options.dht;
  config.bind_addrs = options.bind_addrs;
  config.port_file = data_dir / "link.port";
  return config;
}

// The node's parts: the state files, the "device_kind" file, the shared settings and what
// the features registered; the clock and environment are those the features got.
LinkNodeParts node_parts(const LinkStartArgs& args, const LinkStartOptions& options, FeatureSetup& setup,
                         const p2p::Endpoint& endpoint, const EventSink& sink, std::shared_ptr<Vault> vault,
                         Executor executor, const std::string& id) {
  Environment& env = setup.env();
  LinkNodeParts parts{.endpoint = endpoint,
                      .name_cell = args.name_cell,
                      .names = args.names,
                      .sink = sink,
                      .data_dir = args.data_dir,
                      .recv_dir = args.recv_dir,
                      .cloud_dir = args.cloud_dir,
                      .peers = load_json_list<Peer>(args.data_dir / "link_peers.json", nullptr, &env),
                      .topo = topo_map(load_json_list<DevRec>(args.data_dir / "link_topo.json", nullptr, &env)),
                      .sec = sec_load(args.data_dir, nullptr, &env),
                      .tarni = {},
                      .vault = std::move(vault),
                      .executor = std::move(executor),
                      .clock = setup.clock(),
                      .env = setup.shared_env(),
                      .features = {},
                      .on_ready_hook = options.on_ready_hook};
  apply_device_kind_file(args.data_dir, parts.sec, env.headless());
  parts.tarni = tarni_load(args.data_dir, parts.sec, id, env);
  parts.features = feature_states_load(args.data_dir, setup.now_ms(), &env);
  parts.feature_states = std::move(setup.states());
  parts.protocols = std::move(setup.protocols());
  const auto rank = [&order = options.protocol_order](const FeatureProtocol& p) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), p.alpn) - order.begin());
  };
  std::stable_sort(parts.protocols.begin(), parts.protocols.end(),
                   [&rank](const FeatureProtocol& a, const FeatureProtocol& b) { return rank(a) < rank(b); });
  parts.code_routes = std::move(setup.code_routes());
  parts.events = std::move(setup.events());
  parts.interfaces = std::move(setup.interfaces());
  parts.known_peers = std::move(setup.known_peers());
  parts.hooks = options.hooks;
  return parts;
}

// The node's request kinds and build steps, before anyone outside sees it.
void node_build(const Link& node, FeatureSetup& setup, const LinkStartArgs& args) {
  link_admission_install(node);
  link_kernel_install(*node);
  for (LinkKind& kind : setup.kinds()) {
    drop_failure(*node->env, node->kinds.add(std::move(kind)), "вид запроса, уже занятый, остаётся за первым");
  }
  for (const FeatureStep& step : setup.build_steps()) step(node);
  if (args.publish) args.publish(node);
  pair_pending_load(*node);
}

// A router that does not start is logged: the node then runs without incoming protocols.
void router_start(const Link& node) {
  auto router = link_router_start(node);
  if (!router) node->env->log(fmt::format("link: маршрутизатор протоколов не запущен: {:#}", router.error()));

  if (router) {
    std::lock_guard lock(node->router_mu);
    node->router = std::move(*router);
  }
}

// The node's run begins: its own record, the features' start steps, the periodic tasks
// and the start events.
void node_begin(const Link& node, FeatureSetup& setup, bool has_relay) {
  node->env->log(fmt::format("link: ключ {}, платформа {}", node->endpoint.describe(), kStatePlatform));
  if (!has_relay) {
    node->env->log("link: relay не задан (KORVEL_RELAY_URL) — устройства связываются только напрямую");
  }

  refresh_own_record(node);
  node->emit(SharedSettingsRead{});
  for (const FeatureStep& step : setup.steps()) step(node);
  link_start_tasks(node);
  pairing_recover_start(node);
  publish_link_state(*node);
  node->emit(StartStatesWanted{});
  lock_state_save(*node);

  if (node->on_ready_hook) node->on_ready_hook(node);
}

}  // namespace

std::optional<std::string> device_kind_file_value(std::string_view text, bool headless) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text == "phone" || text == "tablet") return std::string(text);
  if (headless && (text == "server" || text == "nas")) return std::string(text);
  return std::nullopt;
}

asio::awaitable<Result<Link>> link_start(LinkStartArgs args, LinkStartOptions options) {
  Executor here = co_await asio::this_coro::executor;
  Executor executor = runtime_executor(here);
  std::shared_ptr<Clock> clock = options.clock ? options.clock : clock_of(here);
  std::shared_ptr<Environment> env = options.env ? options.env : args.env;
  if (!env) env = std::make_shared<ProcessEnvironment>(clock);

  // The device key.
  auto key = load_or_create_key32(args.data_dir / "link.key", env.get());
  if (!key) co_return std::unexpected(std::move(key).error().wrap("ключ связи link.key"));

  const uint64_t now_ms = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count()));
  FeatureSetup setup(args.data_dir, now_ms, clock, env);
  if (Status st = features_attach(setup, options.features); !st) co_return std::unexpected(std::move(st).error());
  EventSink sink(args.output, std::move(setup.event_taps()));
  if (Status st = registrations_check(setup); !st) co_return std::unexpected(std::move(st).error());

  // The local Cloud object, not opened.
  std::shared_ptr<Vault> vault = vault_new(args.data_dir, args.key_store, clock, env);
  vault_device_key_init(*vault, key->key.view());

  auto relay = relay_address(options);
  if (!relay) co_return std::unexpected(std::move(relay).error());
  auto config = endpoint_config(key->key, *relay, options, args.data_dir);
  if (!config) co_return std::unexpected(std::move(config).error());
  auto endpoint = co_await p2p::Endpoint::bind(std::move(*config));
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error().wrap("точка связи не запущена"));
  std::string id = endpoint->node_id().to_hex();
  own_id_check(args.data_dir, id, args.output, *env);

  // The node, handed to the service at once.
  Link node = LinkNode::create(node_parts(args, options, setup, *endpoint, sink, vault, executor, id));
  node_build(node, setup, args);
  router_start(node);
  node_begin(node, setup, relay->has_value());
  co_return node;
}

namespace {

// The start as the service sees it. A named coroutine with its values as parameters: the
// frame owns them, so nothing depends on the lifetime of the starter's closure.
asio::awaitable<Result<std::shared_ptr<LinkControl>>> link_start_control(LinkStartArgs args,
                                                                        LinkStartOptions options) {
  auto node = co_await link_start(std::move(args), std::move(options));
  if (!node) co_return std::unexpected(std::move(node).error());
  co_return std::shared_ptr<LinkControl>(std::move(*node));
}

}  // namespace

LinkStarter real_link_starter(LinkStartOptions options) {
  return [options](LinkStartArgs args) { return link_start_control(std::move(args), options); };
}

}  // namespace korvel
