// The names of the subsystems this build does not carry yet, in one place: their command
// rows, their request kinds of "korvel/link/1" and the peer protocols they will serve.
//
// Each later subsystem deletes its own entries here as it lands, in the same change that
// adds them to its folder; a name that stands both here and in a built feature fails the
// build of the dispatcher's index and link start (and a test over the host's features).
//
// Behaviour while not built: a command answers with the error event that names it
// («команда «…» ещё не поддерживается в этой сборке»), after the gates and the
// before-link mark of its row; a request kind is declared with its sender rule and no
// handler, so it is answered like an unknown kind; a protocol closes every connection at
// once with application code 2 and the reason "unsupported", most of them behind the
// stealth gate.
//
// Threads: the rows and tables are immutable data; the handlers run on the service's
// thread or as detached command tasks, the protocol handlers on the node's executor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/link/feature.h"

namespace korvel {

// The feature as the host lists it (last, after every built feature).
std::shared_ptr<const Feature> not_built_feature();

// The request kinds declared here, in table order.
std::span<const std::string_view> not_built_kinds();

// The ALPNs served here, in registration order.
std::span<const std::string_view> not_built_alpns();

// How a protocol that this build does not serve turns a connection away: application
// close code 2 with the reason "unsupported", at once, without reading anything.
inline constexpr uint64_t kCloseUnsupported = 2;
inline constexpr std::string_view kCloseUnsupportedReason = "unsupported";

}  // namespace korvel
