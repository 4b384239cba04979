// Helpers shared by the source files of the notify feature.
//
// Threads: as features/notify/notify.h says; these helpers take no lock of their own.
#pragma once

#include <string_view>

namespace korvel {

class LinkNode;

// A line of the communication log; the delivery queue's log is not built here, so the
// line goes to the diagnostic log as "comm: {}".
void comm_log_line(LinkNode& node, std::string_view text);

}  // namespace korvel
