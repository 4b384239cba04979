// The watchdog: notices when the core's runtime stops making progress (every worker
// stuck in a blocking call or an endless loop) and leaves a trace of it.
//
// A heartbeat task on the runtime stores, every beat, the milliseconds elapsed since the
// process-wide base instant. The thread "korvel-watchdog", which never touches the
// runtime, checks that value; a silence of `hang` or more is one hang episode and gives
// exactly one report: the file "hang-<Unix seconds>.txt" in the data directory holding
// «Ядро 1.0.9 не отвечает <s> с» and two line feeds, a diagnostic line and a journal
// entry. The thread then waits for the heartbeat to come back before it watches again,
// and that wait does not end when the core stops. Otherwise, when the heartbeat task
// goes away (the runtime shut down), the thread ends at its next check.
//
// Thread safety: every function may be called from any thread; the heartbeat values are
// plain 64-bit atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/runtime.h"

namespace korvel {

struct WatchdogConfig {
  std::chrono::milliseconds beat{1000};    // heartbeat period
  std::chrono::milliseconds check{5000};   // how often the thread looks
  std::chrono::milliseconds hang{30000};   // a silence this long is a hang
  // The wall clock that names the report file; nullptr: the process default clock.
  std::shared_ptr<Clock> wall;
};

// Starts the heartbeat task on `runtime` and the detached thread "korvel-watchdog".
// Returns nothing: when the thread cannot start, the heartbeat runs alone.
void watchdog_start(Runtime& runtime, const std::filesystem::path& data_dir,
                    WatchdogConfig config = {});

// The base instant (monotonic), taken by the first watchdog_start of the process;
// nothing before.
std::optional<std::chrono::steady_clock::time_point> watchdog_base_instant();
// The value the last heartbeat of any watchdog stored: milliseconds from the base
// instant; 0 before the first beat.
std::uint64_t watchdog_last_heartbeat_ms();

// Test hook: the number of watchdog threads running now.
int test_watchdog_threads();

}  // namespace korvel
