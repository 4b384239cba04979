// The processes a test program starts end with it, whatever way it ends: each carries
// the program's mark in its environment (also what the launcher starts in sessions of its
// own, the browser, its host and the servers), and a watcher started with the program ends
// every process with that mark once the program is gone, also after a sanitizer's abort
// or a kill at a time-out.
#pragma once

#include <string>

namespace korvel::testing {

// The variable of the mark: "<pid>-<start ticks>" of the test program.
inline constexpr const char* kTestRunVariable = "KORVEL_TEST_RUN";

// Sets the mark and starts the watcher; the test helpers call it once, before main.
void guard_started_processes();

// This program's mark (empty before the guard started).
const std::string& test_run_mark();

}  // namespace korvel::testing
