// The gateway's command rows, its management kinds on the home node, the interfaces it
// publishes and its registration per node.
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/gateway/gateway.h"
#include "features/gateway/gateway_internal.h"
#include "features/home/home.h"

namespace korvel {
namespace gw {
namespace {

using Json = nlohmann::json;

// Every failure of a gateway command reaches the user as «Шлюз: …».
Status shown(Status s) {
  // Success passes through untouched; only a failure is rebuilt below, keeping its kind so that
  // callers can still tell a denial from other errors.
  if (s) return s;
  return fail(s.error().kind(), "Шлюз: {}", s.error().long_text());
}

// Narrows a requested limit to the 32 bits the Owner record stores, clamping instead of casting
// straight away: 5000000000 becomes 4294967295, where a bare cast would wrap to 705032704. An
// absent value stays absent, which is different from 0.
std::optional<uint32_t> cap_of(const std::optional<uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(*v, 0xFFFFFFFFull));
}

// Kept apart from MainsArgs because the defaults differ: a gw_enable without "on" reads as off, a
// gw_mains_only without it as on. The home kinds make the same split with home_arg_switch_off and
// home_arg_switch_on.
struct OnArgs {
  bool on = false;
  static constexpr auto fields() { return std::tuple{arg::flag("on", false, &OnArgs::on)}; }
};
struct MainsArgs {
  bool on = true;
  static constexpr auto fields() { return std::tuple{arg::flag("on", true, &MainsArgs::on)}; }
};
struct CapsArgs {
  std::optional<uint64_t> down;
  std::optional<uint64_t> up;
  static constexpr auto fields() {
    return std::tuple{arg::opt_count32("down_kbps", &CapsArgs::down), arg::opt_count32("up_kbps", &CapsArgs::up)};
  }
};
// The form stays raw JSON here, since its rules live with gw_pass_from_json. The command and the
// home kind both hand the form to cmd_pass_save unread.
struct PassArgs {
  Json pass;
  static constexpr auto fields() { return std::tuple{arg::value("pass", &PassArgs::pass)}; }
};
// A command that leaves out "paused" reads as false, so it asks for the pass to run, not to stop.
struct PauseArgs {
  std::string id;
  bool paused = false;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &PauseArgs::id), arg::flag("paused", false, &PauseArgs::paused)};
  }
};
struct IdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &IdArgs::id)}; }
};
struct DeviceArgs {
  std::string id;
  std::string dev;
  std::string action;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &DeviceArgs::id), arg::text("dev", &DeviceArgs::dev),
                      arg::text("action", &DeviceArgs::action)};
  }
};

// Answers with a snapshot through call.emit. TRY leaves the handler early when command_node gives
// no node, so nothing is emitted then.
Status handle_state(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(state_json(*node));
  return {};
}

Status handle_enable(CommandCall& call, const OnArgs& a) {
  Link node = TRY(command_node(call));
  return shown(cmd_enable(*node, a.on));
}

Status handle_mains_only(CommandCall& call, const MainsArgs& a) {
  Link node = TRY(command_node(call));
  return shown(cmd_mains_only(*node, a.on));
}

Status handle_caps(CommandCall& call, const CapsArgs& a) {
  Link node = TRY(command_node(call));
  return shown(cmd_caps(*node, cap_of(a.down), cap_of(a.up)));
}

// The id comes back from cmd_pass_save because the form carries none that counts. The "saved"
// event tells the caller which pass was written; home_pass_save answers with the same shape, so
// keep the two alike.
Status handle_pass_save(CommandCall& call, const PassArgs& a) {
  Link node = TRY(command_node(call));
  auto id = cmd_pass_save(*node, a.pass);
  if (!id) return shown(fail(std::move(id).error()));
  call.emit(Json{{"type", "gw"}, {"kind", "saved"}, {"id", *id}});
  return {};
}

Status handle_pass_pause(CommandCall& call, const PauseArgs& a) {
  Link node = TRY(command_node(call));
  return shown(cmd_pass_pause(*node, a.id, a.paused));
}

Status handle_pass_revoke(CommandCall& call, const IdArgs& a) {
  Link node = TRY(command_node(call));
  return shown(cmd_pass_revoke(*node, a.id));
}

Status handle_device(CommandCall& call, const DeviceArgs& a) {
  Link node = TRY(command_node(call));
  return shown(cmd_device(*node, a.id, a.dev, a.action));
}

// Both parameters are taken by value because they must live in the coroutine frame: the Link keeps
// the node alive while pass_qr is awaited.
asio::awaitable<void> ticket_task(Link node, std::string id) {
  Result<Json> ev = co_await pass_qr(node, std::move(id));
  if (ev) {
    emit_ui_event(*node, std::move(*ev));
  } else {
    // The command has already returned by now, so no Status can carry the failure. It goes out as
    // an error event, with the prefix that shown() would have added.
    emit_error(*node, fmt::format("Шлюз: {}", ev.error().long_text()));
  }
}

Status handle_ticket(CommandCall& call, const IdArgs& a) {
  Link node = TRY(command_node(call));
  // The id is copied out of the arguments, which belong to this call, while the task runs later.
  // The lambda is a plain function that passes its captures on by value; were it a coroutine
  // itself, its body would read captures of a lambda object that may be gone after the first
  // suspension.
  start_command_task(call.state, "gw_ticket", [node, id = a.id]() { return ticket_task(node, id); });
  return {};
}

// Only failure is reported here; this task sends nothing of its own when join succeeds.
asio::awaitable<void> join_task(Link node, Code code) {
  Status done = co_await join(node, std::move(code));
  if (!done) emit_error(*node, fmt::format("Шлюз: {}", done.error().long_text()));
}

// The kernel's gw_join hands "?gw=" codes here; a code that does not read fails at once.
Status route_gw_code(CommandCall&, const Link& node, std::string text) {
  // Parsing happens before the task is spawned so that a malformed code is refused in the
  // command's own answer. Errors of the join itself come later, as events from join_task.
  auto code = code_parse(text);
  if (!code) return shown(fail(std::move(code).error()));
  spawn(node->executor, join_task(node, std::move(*code)), "gw_join");
  return {};
}

asio::awaitable<void> leave_task(Link node, std::string id) {
  Status done = co_await leave(node, std::move(id));
  if (!done) emit_error(*node, fmt::format("Шлюз: {}", done.error().long_text()));
}

Status handle_leave(CommandCall& call, const IdArgs& a) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "gw_leave", [node, id = a.id]() { return leave_task(node, id); });
  return {};
}

// The state is emitted after the wait so that the event shows what the refresh changed. There is
// no error branch because refresh_status returns nothing.
asio::awaitable<void> refresh_task(Link node) {
  co_await refresh_status(node);
  state_emit(*node);
}

Status handle_refresh(CommandCall& call) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "gw_refresh", [node]() { return refresh_task(node); });
  return {};
}

// Commands without arguments are written as plain rows with an empty argument list; the others go
// through typed_row, which ties an argument struct to its handler. A new command needs its row
// here, and a kind in serve_home_kinds as well if the home node is to answer it.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"gw_state", kBoth, kShort, {}, handle_state},
      typed_row<OnArgs, handle_enable>("gw_enable", kBoth, kShort),
      typed_row<MainsArgs, handle_mains_only>("gw_mains_only", kBoth, kShort),
      typed_row<CapsArgs, handle_caps>("gw_caps", kBoth, kShort),
      typed_row<PassArgs, handle_pass_save>("gw_pass_save", kBoth, kShort),
      typed_row<PauseArgs, handle_pass_pause>("gw_pass_pause", kBoth, kShort),
      typed_row<IdArgs, handle_pass_revoke>("gw_pass_revoke", kBoth, kShort),
      typed_row<DeviceArgs, handle_device>("gw_device", kBoth, kShort),
      typed_row<IdArgs, handle_ticket>("gw_ticket", kBoth, kShort),
      typed_row<IdArgs, handle_leave>("gw_leave", kBoth, kShort),
      {"gw_refresh", kBoth, kShort, {}, handle_refresh},
  };
}

// ---- the home node's management kinds ---------------------------------------------------------

using Answer = asio::awaitable<Result<std::optional<Json>>>;

// Turns a Status into an answer: an error is passed on without the «Шлюз» prefix, success becomes
// an empty optional, meaning done with nothing to send. The Status is taken by value because an
// asio awaitable starts only when awaited, after the caller's temporaries are gone.
Answer nothing_or(Status s) {
  if (!s) co_return fail(std::move(s).error());
  co_return std::optional<Json>();
}

Answer home_state(HomeAct& act) { co_return std::optional<Json>(state_json(*act.node)); }
// This is a plain function, not a coroutine: cmd_enable runs at the call itself and only its
// result waits in nothing_or. The other one-line wrappers around nothing_or work the same way.
Answer home_enable(HomeAct& act) { return nothing_or(cmd_enable(*act.node, home_arg_switch_off(act.req, "on"))); }
Answer home_caps(HomeAct& act) {
  return nothing_or(cmd_caps(*act.node, home_arg_speed(act.req, "down_kbps"), home_arg_speed(act.req, "up_kbps")));
}
Answer home_mains_only(HomeAct& act) {
  return nothing_or(cmd_mains_only(*act.node, home_arg_switch_on(act.req, "on")));
}
Answer home_pass_save(HomeAct& act) {
  // The conditional yields a temporary Json in both cases, and binding it to a const reference
  // keeps it alive to the end of the function. A request without "pass" gives a null form, which
  // cmd_pass_save then has to judge.
  const Json& v = act.req.contains("pass") ? act.req["pass"] : Json();
  auto id = cmd_pass_save(*act.node, v);
  if (!id) co_return fail(std::move(id).error());
  co_return std::optional<Json>(Json{{"type", "gw"}, {"kind", "saved"}, {"id", *id}});
}
Answer home_pass_pause(HomeAct& act) {
  return nothing_or(
      cmd_pass_pause(*act.node, json::text_or_empty(act.req, "id"), home_arg_switch_off(act.req, "paused")));
}
Answer home_pass_revoke(HomeAct& act) { return nothing_or(cmd_pass_revoke(*act.node, json::text_or_empty(act.req, "id"))); }
Answer home_device(HomeAct& act) {
  return nothing_or(cmd_device(*act.node, json::text_or_empty(act.req, "id"), json::text_or_empty(act.req, "dev"),
                               json::text_or_empty(act.req, "action")));
}
// Unlike the gw_ticket command, which starts a task and sends an event, this waits for the ticket
// and returns it as the answer to the request.
Answer home_ticket(HomeAct& act) {
  Result<Json> ev = co_await pass_qr(act.node, json::text_or_empty(act.req, "id"));
  if (!ev) co_return fail(std::move(ev).error());
  co_return std::optional<Json>(std::move(*ev));
}
// Hands out the two halves of pass_code separately: the gateway code as "ticket" and the guest's
// view as "pass". It is served on the home node without a command row of the same name.
Answer home_offer_parts(HomeAct& act) {
  const std::string id = json::text_or_empty(act.req, "id");
  auto code = co_await pass_code(act.node, id);
  if (!code) co_return fail(std::move(code).error());
  co_return std::optional<Json>(
      Json{{"type", "gw"}, {"kind", "offer_parts"}, {"id", id}, {"ticket", code->first}, {"pass", code->second}});
}

void serve_home_kinds(LinkNode& node) {
  const std::pair<std::string_view, HomeActHandler> kinds[] = {
      {"gw_state", home_state},           {"gw_enable", home_enable},         {"gw_caps", home_caps},
      {"gw_mains_only", home_mains_only}, {"gw_pass_save", home_pass_save},   {"gw_pass_pause", home_pass_pause},
      {"gw_pass_revoke", home_pass_revoke}, {"gw_ticket", home_ticket},       {"gw_device", home_device},
      {"gw_offer_parts", home_offer_parts},
  };
  // The result of each registration is dropped on purpose, so one kind that is not taken does not
  // stop the rest.
  for (const auto& [type, handler] : kinds) (void)home_kind_serve(node, type, handler);
}

// ---- published interfaces ------------------------------------------------------------------------

class Api final : public GatewayApi {
 public:
  // Counts records, not distinct devices: passes holding {pending, ok} and {pending} give 2, even
  // if both pending records carry the same id.
  uint64_t pending_guests(LinkNode& node) const override {
    GatewaySection& s = section(node);
    std::lock_guard lock(s.owner_mu);
    uint64_t n = 0;
    for (const Pass& p : s.owner.passes) {
      for (const GuestDev& g : p.guests) n += g.state == "pending";
    }
    return n;
  }
  // The gw:: qualifier is required: the bare name would find this member first and call itself
  // without end.
  uint64_t active_guests(LinkNode& node) const override { return gw::active_guests(node); }
  std::vector<std::string> open_guest_ids(LinkNode& node) const override {
    GatewaySection& s = section(node);
    std::lock_guard lock(s.conns_mu);
    std::vector<std::string> ids;
    for (const auto& [id, conn] : s.guest_conns) {
      // A closed connection can still sit in the table, so an entry alone does not mean the guest
      // is reachable.
      if (!conn.close_reason()) ids.push_back(id);
    }
    return ids;
  }
  void notify_guests(LinkNode& node, const std::vector<std::string>& ids, const Json& notice) const override {
    // The last argument is drop: false leaves the guests' entries and connections in place after
    // the notice.
    gw::notify_guests(node, ids, notice, false);
  }
  Status route_check(LinkNode& node, std::string_view id) const override { return gw::route_check(node, id); }
  asio::awaitable<Result<p2p::BiStream>> tunnel(Link node, std::string id, std::string host,
                                                 uint16_t port) const override {
    return proxy_open(std::move(node), std::move(id), std::move(host), port);
  }
  void route_changed(LinkNode& node) const override { state_emit(node); }
};

// The link status names the route through a joined gateway.
class JoinedNames final : public JoinedGatewayNames {
 public:
  // The name is built while joined_mu is held and returned by value, so no reference into the list
  // outlives the lock. An id that is not in the list gives nullopt.
  std::optional<std::string> name(LinkNode& node, std::string_view id) const override {
    GatewaySection& s = section(node);
    std::lock_guard lock(s.joined_mu);
    for (const Joined& j : s.joined) {
      if (j.id == id) return joined_display_name(j);
    }
    return std::nullopt;
  }
};

class ChatApi final : public ChatGatewayApi {
 public:
  asio::awaitable<Result<std::pair<std::string, Json>>> pass_code(std::shared_ptr<LinkNode> node,
                                                                 std::string pass_id) const override {
    return gw::pass_code(std::move(node), std::move(pass_id));
  }
};

// Pending guests are included, so a device waiting for confirmation is already a known peer. A
// device listed on two passes appears twice.
std::vector<std::string> guest_ids(LinkNode& node) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.owner_mu);
  std::vector<std::string> ids;
  for (const Pass& p : s.owner.passes) {
    for (const GuestDev& g : p.guests) ids.push_back(g.id);
  }
  return ids;
}

class GatewayFeature final : public Feature {
 public:
  std::string_view name() const override { return "gateway"; }
  std::span<const CommandRow> command_rows() const override {
    // The span returned below points into this vector, so it must be static; a local one would
    // leave the caller with a dangling span. It is built once, on the first call.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    // The section must be complete before add_state, because the move leaves s empty. The data
    // directory is set before state_load, which reads its files from there. Each attach makes its
    // own section, so the feature object itself holds no node state.
    auto s = std::make_shared<GatewaySection>();
    s->data_dir = setup.data_dir();
    s->clock = setup.clock();
    state_load(*s, setup.env());
    setup.add_state(std::move(s));
    setup.add_protocol(FeatureProtocol{std::string(kAlpn), true, make_handler});
    // One stateless object serves three interfaces; its methods take the node as an argument and
    // find that node's section from it.
    auto api = std::make_shared<Api>();
    setup.publish<GatewayApi>(api);
    setup.publish<NotifyGatewaySource>(api);
    setup.publish<ProxyGatewayApi>(api);
    setup.publish<ChatGatewayApi>(std::make_shared<ChatApi>());
    setup.publish<JoinedGatewayNames>(std::make_shared<JoinedNames>());
    // Guests are strangers by design; those a pass lists get past the caps for strangers.
    setup.add_known_peers(guest_ids);
    setup.add_code_route(FeatureCodeRoute{"?gw=", route_gw_code});
    // Captures nothing and works on the node it is given, since the same feature object may be
    // attached to several nodes.
    setup.on_start([](const Link& node) {
      serve_home_kinds(*node);
      start(node);
      guest_start(node);
    });
    return {};
  }
};

}  // namespace
}  // namespace gw

std::shared_ptr<const Feature> gateway_feature() { return std::make_shared<gw::GatewayFeature>(); }

}  // namespace korvel
