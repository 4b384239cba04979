// The zone feature's command rows, request kinds, published interface and registration.
#include <unistd.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/default_server.h"
#include "core/link/own_record.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "features/proxy/proxy.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone.h"
#include "features/zone/zone_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

struct NodeArgs {
  std::string id;
  bool on = false;
  static constexpr auto fields() { return std::tuple{arg::text("id", &NodeArgs::id), arg::flag("on", false, &NodeArgs::on)}; }
};

struct NameSetArgs {
  std::string name, host, title;
  uint64_t until = 0;
  static constexpr auto fields() {
    return std::tuple{arg::text("name", &NameSetArgs::name), arg::text("host", &NameSetArgs::host),
                      arg::text("title", &NameSetArgs::title), arg::count("until", 0, &NameSetArgs::until)};
  }
};

struct NameDelArgs {
  std::string name;
  static constexpr auto fields() { return std::tuple{arg::text("name", &NameDelArgs::name)}; }
};

struct LookupArgs {
  std::string name;
  bool net = false;
  static constexpr auto fields() {
    return std::tuple{arg::text("name", &LookupArgs::name), arg::flag("net", false, &LookupArgs::net)};
  }
};

struct WebEnableArgs {
  bool on = false;
  static constexpr auto fields() { return std::tuple{arg::flag("on", false, &WebEnableArgs::on)}; }
};

struct WebPublishArgs {
  std::string name;
  Json files;
  static constexpr auto fields() {
    return std::tuple{arg::text("name", &WebPublishArgs::name), arg::value("files", &WebPublishArgs::files)};
  }
};

Status handle_lookup(CommandCall& call, const LookupArgs& a) {
  Link node = TRY(command_node(call));
  spawn(node->executor, cmd_zone_lookup(node, a.name, a.net), "zone lookup");
  return {};
}

Status handle_web_state(CommandCall& call) {
  Link node = TRY(command_node(call));
  zonesite_emit(*node);
  spawn(node->executor, zonesite_sites(node, std::nullopt), "web sites");
  return {};
}

Status handle_web_enable(CommandCall& call, const WebEnableArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_web_enable(*node, a.on);
}

asio::awaitable<void> web_publish_task(Link node, std::string name, Json files) {
  Status done = co_await cmd_web_publish(node, std::move(name), std::move(files));
  if (!done) emit_error(*node, done.error().long_text());
}

Status handle_web_publish(CommandCall& call, const WebPublishArgs& a) {
  Link node = TRY(command_node(call));
  spawn(node->executor, web_publish_task(node, a.name, a.files), "web publish");
  return {};
}

Status handle_state(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(cmd_zone_state(*node));
  return {};
}

Status handle_create(CommandCall& call) {
  Link node = TRY(command_node(call));
  return cmd_zone_create(node);
}

Status handle_node(CommandCall& call, const NodeArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_zone_node(node, a.id, a.on);
}

Status handle_name_set(CommandCall& call, const NameSetArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_zone_name_set(node, a.name, a.host, a.title, a.until);
}

Status handle_name_del(CommandCall& call, const NameDelArgs& a) {
  Link node = TRY(command_node(call));
  return cmd_zone_name_del(node, a.name);
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"zone_state", kBoth, kShort, {}, handle_state},
      {"zone_create", kBoth, kShort, {}, handle_create},
      typed_row<NodeArgs, handle_node>("zone_node", kBoth, kShort),
      typed_row<NameSetArgs, handle_name_set>("zone_name_set", kBoth, kShort),
      typed_row<NameDelArgs, handle_name_del>("zone_name_del", kBoth, kShort),
      typed_row<LookupArgs, handle_lookup>("zone_lookup", kBoth, kShort),
      {"web_state", kBoth, kShort, {}, handle_web_state},
      typed_row<WebEnableArgs, handle_web_enable>("web_enable", kBoth, kShort),
      typed_row<WebPublishArgs, handle_web_publish>("web_publish", kBoth, kShort),
  };
}

Result<Json> job_sync(Link node, std::string peer, Json req) { return zone_serve_digest(node, peer, req); }
Result<Json> job_push(Link node, std::string peer, Json req) { return zone_serve_table(node, peer, req); }
Result<Json> job_module(Link node, std::string peer, Json req) { return zone_serve_module(*node, peer, req); }

asio::awaitable<Result<Json>> kind_sync(LinkRequest& r) { co_return co_await run_blocking(job_sync, r.node, r.peer, r.req); }
asio::awaitable<Result<Json>> kind_push(LinkRequest& r) { co_return co_await run_blocking(job_push, r.node, r.peer, r.req); }
asio::awaitable<Result<Json>> kind_module(LinkRequest& r) {
  co_return co_await run_blocking(job_module, r.node, r.peer, r.req);
}

class ZoneApiImpl final : public ZoneApi {
 public:
  bool registrar_openable(LinkNode& node) const override {
    ZoneState& st = zone_state(node);
    {
      std::lock_guard lock(st.module_mu);
      if (!st.registrar) return false;
    }
    {
      std::lock_guard lock(st.key_mu);
      if (st.secret) return true;
    }
    return !zone_server_ids(node).empty();
  }
  std::optional<std::map<std::string, std::string>> registrar_files(LinkNode& node) const override {
    ZoneState& st = zone_state(node);
    std::lock_guard lock(st.module_mu);
    if (!st.registrar) return std::nullopt;
    return st.registrar->module.files;
  }
  Json state_json(LinkNode& node) const override { return cmd_zone_state(node); }
  Status page_command(const Link& node, const Json& req) const override {
    if (!req.is_object()) return std::unexpected(Error(ErrorKind::kInvalid, "неизвестная команда"));
    const std::string cmd = json::text_or_empty(req, "cmd");
    if (cmd == "create") return cmd_zone_create(node);
    if (cmd == "node") {
      auto on = req.find("on");
      return cmd_zone_node(node, json::text_or_empty(req, "id"), on != req.end() && *on == true);
    }
    if (cmd == "name_set") {
      auto until = req.find("until");
      uint64_t u = until != req.end() && until->is_number_unsigned() ? until->get<uint64_t>() : 0;
      return cmd_zone_name_set(node, json::text_or_empty(req, "name"), json::text_or_empty(req, "host"), json::text_or_empty(req, "title"), u);
    }
    if (cmd == "name_del") return cmd_zone_name_del(node, json::text_or_empty(req, "name"));
    return std::unexpected(Error(ErrorKind::kInvalid, "неизвестная команда"));
  }
  asio::awaitable<bool> site_here(Link node, std::string host) const override {
    co_return co_await zonesite_lookup(std::move(node), std::move(host));
  }
  bool local_site_known(LinkNode& node, std::string_view host) const override {
    return local_sites_resolve(node, host).kind != LocalSiteRoute::Kind::kNone;
  }
  asio::awaitable<Result<p2p::BiStream>> resolve(Link node, std::string host, uint16_t port) const override {
    co_return co_await zone_resolve(std::move(node), std::move(host), port);
  }
};

// A stationary device's own record lists its local sites.
class RecordSites final : public OwnSites {
 public:
  std::vector<std::string> sites(LinkNode& node) const override { return local_sites_collect(node); }
};

// The folder of the running program, found through /proc/self/exe; empty when unknown.
fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

class ZoneFeature final : public Feature {
 public:
  std::string_view name() const override { return "zone"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto st = zone_init(setup.data_dir(), program_dir(), &setup.env());
    const bool role = st->role;
    setup.add_state(std::move(st));
    auto api = std::make_shared<ZoneApiImpl>();
    setup.publish<ZoneApi>(api);
    setup.publish<NotifyZoneSource>(api);
    setup.publish<ProxyZoneApi>(api);
    setup.publish<OwnSites>(std::make_shared<RecordSites>());
    setup.add_kind(LinkKind{"zone_sync", KindSender::kOwn, false, kind_sync});
    setup.add_kind(LinkKind{"zone_push", KindSender::kOwn, false, kind_push});
    setup.add_kind(LinkKind{"zone_module", KindSender::kOwn, false, kind_module});
    setup.add_kind(LinkKind{"web_put", KindSender::kOwn, false, kind_web_put});
    setup.add_kind(LinkKind{"web_sites", KindSender::kOwn, false, kind_web_sites});
    setup.add_kind(LinkKind{"site_http", KindSender::kOwn, false, kind_site_http});
    setup.add_protocol(FeatureProtocol{std::string(kServiceAlpn), true, make_svc_handler});
    setup.on_build([role](const Link& node) {
      if (auto* proxy = node->published<ProxyApi>()) {
        proxy->add("registrar", zone_page_serve);
        proxy->add("zonesite", zonesite_proxy_serve);
        proxy->add("localsite", localsite_proxy_serve);
      }
      node->zone_server = role;
    });
    setup.on_start([](const Link& node) { spawn(node->executor, zone_sync_task(node), "zone sync"); });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> zone_feature() { return std::make_shared<ZoneFeature>(); }

}  // namespace korvel
