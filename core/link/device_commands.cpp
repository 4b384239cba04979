/*
 * Ties command names to handlers and turns parsed arguments into calls on the link node. A row
 * names either a plain handler or a typed wrapper, whose argument struct describes its keys in
 * fields(). Handlers that need the node take it from command_node and return that error unchanged;
 * they then act at once or start a task that holds its own handle on the node. The four commands
 * that carry a code meet in route_code, which sorts the text by its prefix and markers into an
 * event, a feature's route or start_pairing.
 */
#include "core/link/device_commands.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.h"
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
#include "core/service/typed_command.h"
#include "platform/p2p/ticket.h"

namespace korvel {

// Codes typed or scanned by the user: a family code becomes its event, a pairing text of
// an own device (well-formed, even before link start) starts the pairing.
Status route_code(CommandCall& call, std::string_view text);

namespace {

using Json = nlohmann::json;

// "qr_scanned" and "use_code" carry the code as "text", "comm_add" and "gw_join" as "code".
struct CodeTextArgs {
  std::string text;
  static constexpr auto fields() { return std::tuple{arg::text("text", &CodeTextArgs::text)}; }
};
struct CodeArgs {
  std::string code;
  static constexpr auto fields() { return std::tuple{arg::text("code", &CodeArgs::code)}; }
};

// The defaults stand twice, in the member initialisers and in fields(); keep the two in step, or a
// struct built directly differs from one parsed from a command without the key.
struct UiActiveArgs {
  bool active = true;
  bool system = false;
  static constexpr auto fields() {
    return std::tuple{arg::flag("active", true, &UiActiveArgs::active),
                      arg::flag("system", false, &UiActiveArgs::system)};
  }
};

struct UiFocusArgs {
  bool focused = false;
  static constexpr auto fields() {
    return std::tuple{arg::flag("focused", false, &UiFocusArgs::focused)};
  }
};

struct AppResumeArgs {
  uint64_t away_ms = 0;
  bool busy = false;
  static constexpr auto fields() {
    return std::tuple{arg::count("away_ms", 0, &AppResumeArgs::away_ms),
                      arg::flag("busy", false, &AppResumeArgs::busy)};
  }
};

struct LinkRemoveArgs {
  std::string id;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &LinkRemoveArgs::id)};
  }
};

// Both parameters are taken by value so that they live in the coroutine frame across the co_await;
// the local node handle likewise keeps the node alive until the removal ends. A control that is
// not a link node ends the task with nothing done.
asio::awaitable<void> remove_task_of(std::shared_ptr<LinkControl> control, std::string id) {
  Link node = link_node_of(control);
  if (!node) co_return;
  co_await device_remove_task(node, std::move(id));
}

// With a link present, command_node is called only for its error, so an unsupported link is
// refused here and not inside the task. With no link yet the command still goes to with_link. The
// lambda holds its own copy of the id, because the arguments are only borrowed for this call.
Status cmd_link_remove(CommandCall& call, const LinkRemoveArgs& a) {
  if (call.link) TRY(command_node(call));
  std::string id = a.id;
  return with_link(call.state, "link_remove", [id](std::shared_ptr<LinkControl> control) {
    return remove_task_of(std::move(control), id);
  });
}

Status cmd_ui_active(CommandCall& call, const UiActiveArgs& a) {
  Link node = TRY(command_node(call));
  set_app_on_screen(node, a.active, a.system);
  return {};
}

Status cmd_ui_focus(CommandCall& call, const UiFocusArgs& a) {
  Link node = TRY(command_node(call));
  set_window_focus(node, a.focused);
  return {};
}

Status cmd_app_resume(CommandCall& call, const AppResumeArgs& a) {
  Link node = TRY(command_node(call));
  on_app_resume(node, a.away_ms, a.busy);
  return {};
}

Status cmd_route_code_text(CommandCall& call, const CodeTextArgs& a) { return route_code(call, a.text); }
Status cmd_route_code(CommandCall& call, const CodeArgs& a) { return route_code(call, a.code); }
// Names that share an argument key share a handler. The handler still sees which name was used
// through call.name, which route_code puts into its refusal.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<UiActiveArgs, cmd_ui_active>("ui_active", kOpen, kSilent),
      typed_row<UiFocusArgs, cmd_ui_focus>("ui_focus", kOpen, kSilent),
      typed_row<AppResumeArgs, cmd_app_resume>("app_resume", kOpen, kSilent),
      {"link_state", kOpen, kSilent, {}, cmd_link_state},
      {"link_ping", kOpen, kSilent, {}, cmd_link_ping},
      {"link_qr", kBoth, kLong, {}, cmd_link_qr},
      typed_row<LinkRemoveArgs, cmd_link_remove>("link_remove", kBoth, kLong),
      typed_row<CodeTextArgs, cmd_route_code_text>("qr_scanned", kBoth, kSelf),
      typed_row<CodeTextArgs, cmd_route_code_text>("use_code", kBoth, kSelf),
      typed_row<CodeArgs, cmd_route_code>("comm_add", kBoth, kSelf),
      typed_row<CodeArgs, cmd_route_code>("gw_join", kBoth, kSelf),
  };
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned span
// stays valid.
std::span<const CommandRow> link_command_rows() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

// The kernel's rows come first, then those of the features in list order. The spans are views:
// each feature's rows must outlive the result.
std::vector<std::span<const CommandRow>> command_rows_of(const FeatureList& features) {
  std::vector<std::span<const CommandRow>> out{link_command_rows()};
  for (const auto& f : features) out.push_back(f->command_rows());
  return out;
}

// Views again, not copies, so the prefixes must outlive the result. The kernel adds none of its
// own.
std::vector<std::string_view> command_prefixes_of(const FeatureList& features) {
  std::vector<std::string_view> out;
  for (const auto& f : features) {
    for (std::string_view prefix : f->command_prefixes()) out.push_back(prefix);
  }
  return out;
}

// Before the link this succeeds without an event. With a link that is not a link node the
// publishing is skipped, but the lock state is still saved.
Status cmd_link_state(CommandCall& call) {
  if (!call.link) return {};
  if (Link node = link_node_of(call.link)) publish_link_state(*node);
  call.link->lock_state_save();
  return {};
}

// Only wakes one waiter on connector_wake and returns; no answer from a device is awaited here.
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

// Decides by content, not by the command name. For example, "endpointX?contact=1?gw=2" takes the
// "?gw=" route although "?contact=" stands first, and "endpointX?contact=1?family=2" becomes a
// family event.
Status route_code(CommandCall& call, std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (!t.starts_with("endpoint")) {
    return fail(ErrorKind::kInvalid, "это не QR устройства Korvel («Система» → «Добавить»)");
  }
  auto has = [t](std::string_view marker) { return t.find(marker) != std::string_view::npos; };
  // Markers rank "?fc=", "?gw=", "?family=", "?contact=", wherever they stand.
  if (has("?family=") && !has("?fc=") && !has("?gw=")) {
    // Needs no link, so a family code is accepted before link start too.
    call.emit(Json{{"type", "family_code"}, {"code", t}});
    return {};
  }
  // The order of this list is the rank: the first marker found settles the outcome, and a later
  // one is not tried even when the first has no route.
  for (std::string_view marker : {"?fc=", "?gw=", "?contact="}) {
    if (!has(marker)) continue;
    if (!call.link) return fail(ErrorKind::kClosed, "{}", link_starting_text(call.state, kLinkStartingLong));
    if (Link node = link_node_of(call.link)) {
      for (const FeatureCodeRoute& r : node->code_routes) {
        // An entry with an empty route is passed over, so a later entry for the same marker can
        // still answer.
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

// The task may run after this call returns, so the lambda owns copies of the node handle and the
// text.
Status start_pairing(CommandCall& call, std::string text) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "pair", [node, text]() { return pair_by_ticket(node, text); });
  return {};
}

}  // namespace korvel
