// The diagnostic log: the developer-facing trace of the process.
//
// Each line is "HH:MM:SS.mmm " (UTC time of day) followed by the text. It goes to standard
// error, into a ring of the newest 2000 lines, and, while a sink is installed, to the sink
// as the event {"line":…,"type":"log"}. The state exists once per process; every function
// may be called from any thread. The ring lock and the sink lock are never held together,
// and the sink is called with no lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/sink.h"

namespace korvel {

inline constexpr std::size_t kDiagRingLines = 2000;

// Appends one line. Never fails.
void diag_log(std::string_view text);

// A copy of the ring, oldest first.
std::vector<std::string> diag_lines();

// Empties the ring.
void diag_clear();

// Installs `sink` (releasing the previous one), then returns a copy of the ring. A line
// appended meanwhile is in the returned list, in the sink's stream, or in both; never lost.
std::vector<std::string> diag_sink_set(SharedSink sink);

// Removes the sink. A call in progress finishes on its own reference.
void diag_sink_clear();

// The verbose switch: while on, DEBUG events of the network and media layers pass too.
void diag_set_verbose(bool on);
bool diag_verbose();

// Installs the receiver of the library events (see core/base/logging.h) once per process;
// later calls do nothing.
void diag_init();

// Pieces of the above, exposed so they can be tested without waiting for a clock.

// "HH:MM:SS.mmm text" for `at` in UTC; a time before 1970 reads as 00:00:00.000.
std::string diag_format_line(std::chrono::system_clock::time_point at, std::string_view text);

// Whether a library event of this level and origin reaches the log.
bool diag_lib_passes(LogLevel level, std::string_view origin, bool verbose);

// "first…last" when the first and last "::" parts of `origin` differ, otherwise `origin`.
std::string diag_short_origin(std::string_view origin);

// "[LEVEL origin] message name=value …", the text a library event is logged with.
std::string diag_lib_text(const LogEvent& event);

}  // namespace korvel
