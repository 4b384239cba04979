// A test program starts only while the machine has memory for it: on a machine shared
// with a build, a full set of test programs with their servers and browsers filled the
// memory and every process stalled. With plenty free a program starts at once; short of
// it, programs take turns on a lock file and each waits until its share is free (at most
// `limit`, then it starts anyway and says so).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace korvel::testing {

// The variable that turns the gate on: the megabytes a test program may need.
inline constexpr const char* kTestMemoryVariable = "KORVEL_TEST_MEMORY_MB";

struct MemoryGate {
  int64_t need_mb = 0;
  std::chrono::milliseconds limit{0};
  std::filesystem::path lock_file;
  // The memory the machine has available, in MB (MemAvailable of /proc/meminfo).
  std::function<int64_t()> available_mb;
  // How long an admitted program keeps the lock, so that its own start shows in the
  // memory the next one reads.
  std::chrono::milliseconds settle{1000};
  std::chrono::milliseconds poll{250};
};

// MemAvailable of /proc/meminfo in MB; -1 when it cannot be read (the gate then lets the
// program start).
int64_t machine_available_mb();

// Waits as the gate says; true when the memory was there (at once or after a wait),
// false when the limit ran out first.
bool wait_for_memory(const MemoryGate& gate);

// The gate of the variable (nothing when it is not a positive number), on the machine's
// memory, for at most a third of ctest's limit; the test helpers call it before main.
// Removes the variable from the environment, so that the programs this one starts do not
// wait at the gate again.
void wait_for_memory_from_environment();

}  // namespace korvel::testing
