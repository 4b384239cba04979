/*
 * Decides and runs management requests on the home node. home_act looks the request's type up in
 * the node's table of kinds, checks the sender, and awaits the handler of that row; subsystems put
 * their handlers into the table through home_kind_serve. The argument readers turn missing or
 * ill-typed values into fixed defaults instead of errors. home_service_info describes the node,
 * both for "service_state" and for the opening answer of a watch.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "core/config.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/version.h"
#include "features/home/home.h"
#include "features/home/home_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

#if defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "x86_64";
#endif

// The result refers either into `req` or to the static null, so it must not outlive `req`. A
// request that is no object reads as one without keys.
const Json& member_or_null(const Json& req, std::string_view key) {
  static const Json kNull;
  if (!req.is_object()) return kNull;
  auto it = req.find(key);
  return it == req.end() ? kNull : *it;
}

// A whole number of 0 or more (a value built in code may be a signed integer).
std::optional<uint64_t> non_negative(const Json& v) {
  // Unsigned values are taken first: they also count as integers, and one above the signed 64-bit
  // range would not survive the signed read below. -1 and 5.0 both give nothing.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Only own devices exist as requesters, and they may use every section.
bool section_allowed(LinkNode& node, const std::string& peer, HomeSection) { return is_live_own_device(node, peer); }

asio::awaitable<Result<std::optional<Json>>> serve_service_state(HomeAct& act) {
  co_return std::optional<Json>(home_service_info(*act.node));
}

}  // namespace

// A row with an empty handler still makes its kind known, so home_act can tell "not supported"
// from "not allowed". `type` is a view: its text must outlive the table, as these literals do.
std::vector<HomeKindRow> home_kind_table() {
  using S = HomeSection;
  std::vector<HomeKindRow> rows = {
      {"gw_state", S::kGateway, {}},      {"gw_enable", S::kGateway, {}},      {"gw_caps", S::kGateway, {}},
      {"gw_mains_only", S::kGateway, {}}, {"gw_pass_save", S::kGateway, {}},   {"gw_pass_pause", S::kGateway, {}},
      {"gw_pass_revoke", S::kGateway, {}}, {"gw_ticket", S::kGateway, {}},     {"gw_device", S::kGateway, {}},
      {"gw_offer_parts", S::kGateway, {}}, {"fc_state", S::kCloud, {}},        {"fc_grant", S::kCloud, {}},
      {"fc_quota", S::kCloud, {}},         {"fc_release", S::kCloud, {}},      {"fc_release_cancel", S::kCloud, {}},
      {"fc_ticket", S::kCloud, {}},        {"fc_device", S::kCloud, {}},       {"fc_offer_parts", S::kCloud, {}},
      {"update_state", S::kService, {}},   {"update_check", S::kService, {}},  {"update_install", S::kService, {}},
      {"update_auto", S::kService, {}},    {"service_state", S::kService, serve_service_state},
  };
  return rows;
}

bool home_kind_serve(LinkNode& node, std::string_view type, HomeActHandler handler) {
  HomeFeatureState& st = home_state(node);
  std::lock_guard lock(st.kinds_mu);
  for (HomeKindRow& row : st.kinds) {
    if (row.type == type) {
      // Replaces whatever handler the row had. A request already past its lookup in home_act goes
      // on with its own copy of the old one.
      row.handler = std::move(handler);
      return true;
    }
  }
  return false;
}

uint64_t home_arg_quota(const Json& req, std::string_view key) {
  return non_negative(member_or_null(req, key)).value_or(0);
}

std::optional<uint32_t> home_arg_speed(const Json& req, std::string_view key) {
  auto v = non_negative(member_or_null(req, key));
  if (!v) return std::nullopt;
  // The clamp comes before the narrowing: 5000000000 becomes 4294967295, where a bare cast would
  // wrap to 705032704.
  return static_cast<uint32_t>(std::min<uint64_t>(*v, std::numeric_limits<uint32_t>::max()));
}

bool home_arg_switch_off(const Json& req, std::string_view key) {
  const Json& v = member_or_null(req, key);
  return v.is_boolean() && v.get<bool>();
}

bool home_arg_switch_on(const Json& req, std::string_view key) {
  const Json& v = member_or_null(req, key);
  // Differs from home_arg_switch_off for everything but a boolean: a missing key, null, 0 or
  // "false" reads as on here and as off there.
  return !(v.is_boolean() && !v.get<bool>());
}

Json home_service_info(LinkNode& node) {
  const bool headless = node.env->headless();
  const std::string kind = device_kind_current(sec_copy(node), headless);
  uint64_t started = 0;
  // Stays 0 when the node has no home state or its start time is not recorded yet.
  if (HomeFeatureState* st = node.feature_if<HomeFeatureState>()) {
    std::lock_guard lock(st->started_mu);
    started = st->started.value_or(0);
  }
  Json info{{"type", "home_service"},
            {"id", own_id(node)},
            {"name", device_name(node)},
            {"kind", kind},
            {"headless", headless},
            {"version", kCoreVersion},
            {"target", fmt::format("{}-linux-{}", headless ? "veko-server" : "veko", kArch)},
            {"started", started}};
  info["now"] = link_now_ms(node);
  return info;
}

asio::awaitable<Result<std::optional<Json>>> home_act(Link node, std::string peer, Json req) {
  const std::string type = json::text_or_empty(req, "type");
  // The row is copied, handler included, so that `kinds_mu` is released before the handler is
  // awaited.
  std::optional<HomeKindRow> row;
  {
    HomeFeatureState& st = home_state(*node);
    std::lock_guard lock(st.kinds_mu);
    for (const HomeKindRow& r : st.kinds) {
      if (r.type == type) row = r;
    }
  }
  if (!row) co_return fail(ErrorKind::kDenied, "запрос «{}» дому не разрешён", type);
  if (!is_own_device(*node, peer)) co_return fail(ErrorKind::kDenied, "нет прав управлять этим домом");
  if (device_removed(*node, peer)) co_return fail(ErrorKind::kDenied, "{}", kRemovedDeviceRefusal);
  if (!section_allowed(*node, peer, row->section)) co_return fail(ErrorKind::kDenied, "нет прав на этот раздел дома");
  // Only a literal true in "on" counts as enabling; switching the gateway off needs no "ack".
  const bool enabling_gateway = type == "gw_enable" && home_arg_switch_off(req, "on");
  if (enabling_gateway && !home_arg_switch_off(req, "ack")) {
    co_return fail(ErrorKind::kDenied, "нужно подтверждение «Понимаю…»");
  }
  // Comes after the permission checks, so a refused sender gets the refusal and not this text.
  if (!row->handler) co_return fail(ErrorKind::kUnsupported, "запрос «{}» дому ещё не поддерживается в этой сборке", type);
  // `act.req` refers to this coroutine's own parameter, which lives until the handler has
  // finished; a handler must copy what it needs for longer.
  HomeAct act{node, peer, req};
  auto done = co_await row->handler(act);
  // Only a handler that succeeded is journaled; a failed attempt leaves no entry here.
  if (done && enabling_gateway) {
    node->env->journal("security", "Шлюз для гостей включён с другого устройства", short_id(peer));
  }
  co_return done;
}

}  // namespace korvel
