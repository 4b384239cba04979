#include "tests/support/memory_gate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/test_util.h"

namespace korvel::testing {

int64_t machine_available_mb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    if (key == "MemAvailable:") return kb / 1024;
  }
  return -1;
}

bool wait_for_memory(const MemoryGate& gate) {
  // Twice the need free: nothing to share, so no lock and no wait. A machine whose free
  // memory cannot be read is not held up either.
  const int64_t now_free = gate.available_mb();
  if (now_free < 0 || now_free >= 2 * gate.need_mb) return true;
  const int fd = ::open(gate.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const auto until = std::chrono::steady_clock::now() + gate.limit;
  bool locked = false;
  // The lock is polled, not waited for, so that the limit holds while others wait too.
  while (fd >= 0 && !(locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(gate.poll);
  }
  bool enough = false;
  while (!(enough = gate.available_mb() >= gate.need_mb) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(gate.poll);
  }
  if (locked) {
    std::this_thread::sleep_for(gate.settle);
    ::flock(fd, LOCK_UN);
  }
  if (fd >= 0) ::close(fd);
  return enough;
}

void wait_for_memory_from_environment() {
  const char* v = std::getenv(kTestMemoryVariable);
  const int64_t need = v ? std::atoll(v) : 0;
  // The programs this one starts live within its share: taken out of the environment,
  // the variable does not make a child queue behind its own parent, which holds the turn
  // or the memory the child waits for, and gives up on the child long before the gate's
  // limit.
  ::unsetenv(kTestMemoryVariable);
  if (need <= 0) return;
  const MemoryGate gate{
      .need_mb = need,
      .limit = scaled(std::chrono::seconds(300)),
      .lock_file = std::filesystem::temp_directory_path() / ("korvel-test-memory-" + std::to_string(::getuid()) + ".lock"),
      .available_mb = machine_available_mb,
  };
  if (!wait_for_memory(gate)) {
    std::fprintf(stderr, "starting with less than %lld MB of memory free: waited %lld s\n", static_cast<long long>(need),
                 static_cast<long long>(gate.limit.count() / 1000));
  }
}

}  // namespace korvel::testing
