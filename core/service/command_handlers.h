// Handlers of the command rows that this build carries, and the checks some rows make
// before the link is looked at. Only the service's rows (core/service/commands.cpp) and
// the tests refer to them; each runs on the thread "korvel-core" with the command's call.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvel {

struct CommandCall;

// Argument keys the rows of these handlers read, shared by each row and its handler.
inline constexpr std::string_view kArgVersion = "version";
inline constexpr std::string_view kArgPlatform = "platform";
inline constexpr std::string_view kArgLat = "lat";
inline constexpr std::string_view kArgLon = "lon";
inline constexpr std::string_view kArgOn = "on";
inline constexpr std::string_view kArgText = "text";
inline constexpr std::string_view kArgKind = "kind";
inline constexpr std::string_view kArgDetail = "detail";
inline constexpr std::string_view kArgContact = "contact";
inline constexpr std::string_view kArgPaths = "paths";
inline constexpr std::string_view kArgPath = "path";
inline constexpr std::string_view kArgFor = "for";


// State of the core and of the user interface.
Status cmd_get_state(CommandCall& call);
Status cmd_browser_info(CommandCall& call);
Status cmd_core_status(CommandCall& call);
Status cmd_update_state(CommandCall& call);
Status cmd_stealth_state(CommandCall& call);
Status cmd_stealth_location(CommandCall& call);
Status cmd_trip_enable(CommandCall& call);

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

// Rows whose first steps are the dispatcher's own.
Status check_dev_send(const CommandCall& call);
Status cmd_cloud_share(CommandCall& call);
Status cmd_tarni_download(CommandCall& call);

// Tasks that wait for the link themselves (core/launch.cpp).
Status cmd_wake_token(CommandCall& call);
Status cmd_tabs_sets(CommandCall& call);
Status cmd_tabs_pull(CommandCall& call);

}  // namespace korvel
