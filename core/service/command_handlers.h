// Handlers of the service's own command rows (core/service/commands.cpp); only those rows
// and the tests refer to them. Each runs on the thread "korvel-core" with the command's
// call.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvel {

struct CommandCall;

// Argument keys the rows of these handlers read, shared by each row and its handler.
inline constexpr std::string_view kArgVersion = "version";
inline constexpr std::string_view kArgPlatform = "platform";
inline constexpr std::string_view kArgOn = "on";
inline constexpr std::string_view kArgText = "text";
inline constexpr std::string_view kArgKind = "kind";
inline constexpr std::string_view kArgDetail = "detail";

// State of the core and of the user interface.
Status cmd_get_state(CommandCall& call);
Status cmd_browser_info(CommandCall& call);
Status cmd_core_status(CommandCall& call);

// Diagnostic log and journal.
Status cmd_diag_add(CommandCall& call);
Status cmd_logs_open(CommandCall& call);
Status cmd_logs_close(CommandCall& call);
Status cmd_logs_clear(CommandCall& call);
Status cmd_logs_verbose(CommandCall& call);
Status cmd_journal_open(CommandCall& call);
Status cmd_journal_close(CommandCall& call);
Status cmd_journal_clear(CommandCall& call);
Status cmd_journal_add(CommandCall& call);
// "qr_frame": {"type":"qr_found","text":…} for the first code of a grey camera frame that
// holds UTF-8 text; nothing otherwise, whatever is wrong with the frame.
Status cmd_qr_frame(CommandCall& call);

}  // namespace korvel
