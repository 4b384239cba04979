#include "core/link/device_commands.h"

#include <memory>
#include <utility>

#include "base/utf8.h"
#include "core/link/devices.h"
#include "core/link/feature.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/pairing.h"
#include "core/link/screen.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/service_helpers.h"
#include "platform/p2p/ticket.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Argument keys, shared by each row and its handler.
constexpr std::string_view kArgActive = "active";
constexpr std::string_view kArgSystem = "system";
constexpr std::string_view kArgFocused = "focused";
constexpr std::string_view kArgAwayMs = "away_ms";
constexpr std::string_view kArgBusy = "busy";
constexpr std::string_view kArgId = "id";
constexpr std::string_view kArgText = "text";
constexpr std::string_view kArgCode = "code";

asio::awaitable<void> remove_task_of(std::shared_ptr<LinkControl> control, std::string id) {
  Link node = link_node_of(control);
  if (!node) co_return;
  co_await device_remove_task(node, std::move(id));
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"ui_active", kOpen, kSilent, {F(kArgActive, true), F(kArgSystem, false)}, cmd_ui_active},
      {"ui_focus", kOpen, kSilent, {F(kArgFocused, false)}, cmd_ui_focus},
      {"app_resume", kOpen, kSilent, {C(kArgAwayMs, 0), F(kArgBusy, false)}, cmd_app_resume},
      {"link_state", kOpen, kSilent, {}, cmd_link_state},
      {"link_ping", kOpen, kSilent, {}, cmd_link_ping},
      {"link_qr", kBoth, kLong, {}, cmd_link_qr},
      {"link_remove", kBoth, kLong, {T(kArgId)}, cmd_link_remove},
      {"qr_scanned", kBoth, kSelf, {T(kArgText)}, cmd_route_code},
      {"use_code", kBoth, kSelf, {T(kArgText)}, cmd_route_code},
      {"comm_add", kBoth, kSelf, {T(kArgCode)}, cmd_route_code},
      {"gw_join", kBoth, kSelf, {T(kArgCode)}, cmd_route_code},
  };
}

}  // namespace

std::span<const CommandRow> link_command_rows() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

std::vector<std::span<const CommandRow>> command_rows_of(const FeatureList& features) {
  std::vector<std::span<const CommandRow>> out{link_command_rows()};
  for (const auto& f : features) out.push_back(f->command_rows());
  return out;
}

Status cmd_link_state(CommandCall& call) {
  if (!call.link) return {};
  if (Link node = link_node_of(call.link)) publish_link_state(*node);
  call.link->lock_state_save();
  return {};
}

Status cmd_link_ping(CommandCall& call) {
  Link node = TRY(command_node(call));
  node->connector_wake.notify_one();
  return {};
}

Status cmd_link_qr(CommandCall& call) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "link_qr", [node]() { return pair_qr_task(node); });
  return {};
}

Status cmd_link_remove(CommandCall& call) {
  if (call.link) TRY(command_node(call));
  std::string id = call.args.text(kArgId);
  return with_link(call.state, "link_remove", [id](std::shared_ptr<LinkControl> control) {
    return remove_task_of(std::move(control), id);
  });
}

Status cmd_ui_active(CommandCall& call) {
  Link node = TRY(command_node(call));
  set_app_on_screen(node, call.args.flag(kArgActive), call.args.flag(kArgSystem));
  return {};
}

Status cmd_ui_focus(CommandCall& call) {
  Link node = TRY(command_node(call));
  set_window_focus(node, call.args.flag(kArgFocused));
  return {};
}

Status cmd_app_resume(CommandCall& call) {
  Link node = TRY(command_node(call));
  on_app_resume(node, call.args.count(kArgAwayMs), call.args.flag(kArgBusy));
  return {};
}

Status cmd_route_code(CommandCall& call) {
  bool code_key = call.name == "comm_add" || call.name == "gw_join";
  std::string_view t = trim_unicode_space(call.args.text(code_key ? kArgCode : kArgText));
  if (!t.starts_with("endpoint")) {
    return fail(ErrorKind::kInvalid, "это не QR устройства Korvel («Система» → «Добавить»)");
  }
  auto has = [t](std::string_view marker) { return t.find(marker) != std::string_view::npos; };
  // Markers rank "?fc=", "?gw=", "?family=", "?contact=", wherever they stand.
  if (has("?family=") && !has("?fc=") && !has("?gw=")) {
    call.emit(Json{{"type", "family_code"}, {"code", t}});
    return {};
  }
  for (std::string_view marker : {"?fc=", "?gw=", "?contact="}) {
    if (!has(marker)) continue;
    if (!call.link) return fail(ErrorKind::kClosed, "{}", link_starting_text(call.state, kLinkStartingLong));
    if (Link node = link_node_of(call.link)) {
      for (const FeatureCodeRoute& r : node->code_routes) {
        if (r.marker == marker && r.route) return r.route(call, node, std::string(t));
      }
    }
    return fail(unsupported_command(call.name));
  }
  // A pairing code of an own device: only a well-formed one goes on, even before link
  // start; the pairing itself (the "?pair=" secret included) is the link's business.
  std::string_view ticket = trim_unicode_space(t.substr(0, t.find("?pair=")));
  if (!p2p::Ticket::parse(ticket)) return fail(ErrorKind::kInvalid, "QR повреждён");
  if (!call.link) return fail(ErrorKind::kClosed, "{}", link_starting_text(call.state, kLinkStartingLong));
  return start_pairing(call, std::string(t));
}

Status start_pairing(CommandCall& call, std::string text) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "pair", [node, text]() { return pair_by_ticket(node, text); });
  return {};
}

}  // namespace korvel
