/*
 * Carries out the service's own commands: each handler receives its arguments already read, acts
 * on the shared state or its environment, and answers, if at all, through emitted events. The
 * returned status is success in every handler here, even when a camera frame or a journal entry is
 * dropped, so the page learns results from events alone.
 */
#include "core/service/command_handlers.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/service/dispatch.h"
#include "core/qr_read.h"
#include "core/service/service_helpers.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kJournalTailLimit = 3000;

// The kinds a journal entry from the user interface may carry; anything else is "app".
std::string_view ui_journal_kind(std::string_view kind) {
  // The view returned is that of the literal, not of the argument, so it stays valid after the
  // argument is gone. The match is exact: "cloud" stays, "Cloud" becomes "app".
  for (std::string_view k : {"fs", "app", "file", "cloud", "error", "device", "network", "security"}) {
    if (kind == k) return k;
  }
  return "app";
}

}  // namespace

Status cmd_get_state(CommandCall& call) {
  emit_state(call.state);
  return {};
}

Status cmd_browser_info(CommandCall& call, const BrowserInfoArgs& args) {
  call.state.browser_version = args.version;
  call.state.browser_platform = args.platform;
  emit_state(call.state);
  return {};
}

Status cmd_core_status(CommandCall& call) {
  UptimeLag t = core_uptime_lag();
  // Integer division drops the rest of the uptime: a count of 12345 is reported as 12. "link"
  // starts as null, so the key is present even without a link.
  Json status{{"type", "core_status"},
              {"version", kCoreVersion},
              {"uptime_s", static_cast<uint64_t>(t.uptime.count() / 1000)},
              {"quiet_ms", static_cast<uint64_t>(t.lag.count())},
              {"link", nullptr}};
  if (call.link) {
    // Without a link, "link" stays null and "link_error" is added only when the slot holds a
    // failure.
    status["link"] = call.link->link_status_text();
  } else if (auto failure = call.state.link_slot ? call.state.link_slot->failure() : std::nullopt) {
    status["link_error"] = std::move(*failure);
  }
  call.emit(status);
  return {};
}

Status cmd_diag_add(CommandCall& call, const DiagAddArgs& args) {
  call.state.env->log(fmt::format("ui: {}", take_printable(args.text, 500)));
  return {};
}

Status cmd_qr_frame(CommandCall& call, const QrFrameArgs& args) {
  constexpr uint64_t kSideMax = 2000;
  const uint64_t w = args.w, h = args.h;
  // Bounding the sides first keeps w × h at 4,000,000 or less, so the product below cannot
  // overflow.
  if (w == 0 || h == 0 || w > kSideMax || h > kSideMax) return {};
  auto frame = base64_decode(args.data);
  // The size must match exactly because the page sends rows without padding; that is why the
  // stride passed on is w.
  if (!frame || frame->size() != w * h) return {};
  const QrFrame grey = qr_scan_gray(static_cast<uint32_t>(w), static_cast<uint32_t>(h), *frame, w);
  for (std::string& text : qr_read_codes(grey)) {
    if (!utf8_valid(text)) continue;
    call.emit(Json{{"type", "qr_found"}, {"text", std::move(text)}});
    // One frame reports at most one code, even if several are readable.
    break;
  }
  return {};
}

Status cmd_logs_open(CommandCall& call) {
  std::vector<std::string> lines = call.state.env->log_follow(call.state.output);
  call.emit(Json{{"type", "logs"}, {"lines", lines}, {"verbose", call.state.env->log_verbose()}});
  return {};
}

Status cmd_logs_close(CommandCall& call) {
  call.state.env->log_unfollow();
  return {};
}

Status cmd_logs_clear(CommandCall& call) {
  call.state.env->log_clear();
  return {};
}

Status cmd_logs_verbose(CommandCall& call, const LogsVerboseArgs& args) {
  call.state.env->set_log_verbose(args.on);
  // The setting is read back after the change, so the line tells what is in force rather than what
  // was asked.
  call.state.env->log(fmt::format("журнал: подробно — {}", call.state.env->log_verbose() ? "да" : "нет"));
  return {};
}

Status cmd_journal_open(CommandCall& call) {
  std::vector<Json> items = call.state.env->journal_follow(call.state.output, kJournalTailLimit);
  call.emit(Json{{"type", "journal"}, {"items", items}});
  return {};
}

Status cmd_journal_close(CommandCall& call) {
  call.state.env->journal_unfollow();
  return {};
}

Status cmd_journal_clear(CommandCall& call) {
  call.state.env->journal_clear();
  // Written after the clearing; in the other order this entry would be wiped with the rest.
  call.state.env->journal("app", "Журнал очищен", "");
  return {};
}

Status cmd_journal_add(CommandCall& call, const JournalAddArgs& args) {
  // Without this check ui_journal_kind would file such entries under "app".
  if (args.kind == "page") return {};
  call.state.env->journal(ui_journal_kind(args.kind), utf8_cut(args.text, 500), utf8_cut(args.detail, 2000));
  return {};
}

}  // namespace korvel
