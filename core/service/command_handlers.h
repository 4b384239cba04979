// Handlers of the service's own command rows (core/service/commands.cpp); only those rows
// and the tests refer to them. Each runs on the thread "korvel-core" with the command's
// call.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.h"
#include "core/service/typed_command.h"

namespace korvel {

struct CommandCall;

// The arguments of the rows that take any.
struct BrowserInfoArgs {
  std::string version, platform;
  static constexpr auto fields() {
    return std::tuple{arg::text("version", &BrowserInfoArgs::version), arg::text("platform", &BrowserInfoArgs::platform)};
  }
};
struct DiagAddArgs {
  std::string text;
  static constexpr auto fields() { return std::tuple{arg::text("text", &DiagAddArgs::text)}; }
};
struct LogsVerboseArgs {
  bool on = false;
  static constexpr auto fields() { return std::tuple{arg::flag("on", false, &LogsVerboseArgs::on)}; }
};
struct JournalAddArgs {
  std::string kind, text, detail;
  static constexpr auto fields() {
    return std::tuple{arg::text("kind", &JournalAddArgs::kind), arg::text("text", &JournalAddArgs::text),
                      arg::text("detail", &JournalAddArgs::detail)};
  }
};
struct QrFrameArgs {
  uint64_t w = 0, h = 0;
  std::string data;
  static constexpr auto fields() {
    return std::tuple{arg::count("w", 0, &QrFrameArgs::w), arg::count("h", 0, &QrFrameArgs::h),
                      arg::text("data", &QrFrameArgs::data)};
  }
};

// State of the core and of the user interface.
Status cmd_get_state(CommandCall& call);
Status cmd_browser_info(CommandCall& call, const BrowserInfoArgs& args);
Status cmd_core_status(CommandCall& call);

// Diagnostic log and journal.
Status cmd_diag_add(CommandCall& call, const DiagAddArgs& args);
Status cmd_logs_open(CommandCall& call);
Status cmd_logs_close(CommandCall& call);
Status cmd_logs_clear(CommandCall& call);
Status cmd_logs_verbose(CommandCall& call, const LogsVerboseArgs& args);
Status cmd_journal_open(CommandCall& call);
Status cmd_journal_close(CommandCall& call);
Status cmd_journal_clear(CommandCall& call);
Status cmd_journal_add(CommandCall& call, const JournalAddArgs& args);
// "qr_frame": {"type":"qr_found","text":…} for the first code of a grey camera frame that
// holds UTF-8 text; nothing otherwise, whatever is wrong with the frame.
Status cmd_qr_frame(CommandCall& call, const QrFrameArgs& args);

}  // namespace korvel
