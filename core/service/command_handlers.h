// Handlers of the service's own command rows (core/service/commands.cpp); only those rows
// and the tests refer to them. Each runs on the thread "korvel-core" with the command's
// call.
#pragma once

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

}  // namespace korvel
