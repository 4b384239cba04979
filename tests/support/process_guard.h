// The processes a test program starts end with it, whatever way it ends: each carries
// the program's mark in its environment (also what the launcher starts in sessions of its
// own, the browser, its host and the servers, and what a test program run by another
// starts: the marks add up), and each child the program forks without starting another
// program (whose environment is still the one of the program's own start) is named to
// the watcher as it is made. A watcher started with the program ends all of them once the
// program is gone, also after a sanitizer's abort or a kill at a time-out; watchers leave
// one another alone, so that each sweeps what its own program left.
#pragma once

#include <string>

namespace korvel::testing {

// The variable of the marks: "<pid>-<start ticks>" of each test program that the process
// runs under, the outermost first, separated by spaces.
inline constexpr const char* kTestRunVariable = "KORVEL_TEST_RUN";

// Sets the mark and starts the watcher; the test helpers call it once, before main.
void guard_started_processes();

// This program's mark (empty before the guard started).
const std::string& test_run_mark();

}  // namespace korvel::testing
