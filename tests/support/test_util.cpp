#include "tests/support/test_util.h"

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/memory_gate.h"
#include "tests/support/process_guard.h"
#include "tests/support/run_program.h"

namespace korvel::testing {
namespace {

// Test programs run the product's code in-process, so they ignore SIGPIPE as our programs
// do: a peer or child that closes early must give EPIPE, not kill the test.
[[maybe_unused]] const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// What a test starts ends with the test program (tests/support/process_guard.h).
[[maybe_unused]] const bool kGuarded = (guard_started_processes(), true);

// On a machine short of memory, the program waits for its share (tests/support/memory_gate.h).
[[maybe_unused]] const bool kMemoryWaited = (wait_for_memory_from_environment(), true);

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> comm_log_texts(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return out;
  const std::string all = read_file(file);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    // "dd.mm HH:MM:SS.mmm " comes first.
    out.push_back(line.size() > 19 ? line.substr(19) : line);
    at = end + 1;
  }
  return out;
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::filesystem::path testdata_dir() { return KORVEL_TESTDATA_DIR; }

void print_own_stacks() {
  // Bounded: a debugger that cannot attach must not keep the program from ending.
  auto run = run_program_status({"timeout", "120", "gdb", "-batch", "-nx", "-p", std::to_string(getpid()), "-ex",
                                 "thread apply all bt"});
  if (!run) {
    std::fprintf(stderr, "no stacks: the debugger could not be started\n");
    return;
  }
  std::fprintf(stderr, "stacks of the test program:\n%s\n", run->out.c_str());
  std::fflush(stderr);
}

double time_scale() {
  static const double scale = [] {
    const char* v = std::getenv("KORVEL_TEST_TIME_SCALE");
    char* end = nullptr;
    const double d = v ? std::strtod(v, &end) : 0.0;
    // A value that does not read as a number from 1 to 100 leaves the build's own; only
    // digits and a point, the form tests/test_timeout.cmake reads for ctest's limit too.
    const bool plain = v && std::string_view(v).find_first_not_of("0123456789.") == std::string_view::npos;
    return plain && end != v && *end == '\0' && d >= 1.0 && d <= 100.0 ? d : double(KORVEL_TEST_TIME_SCALE_DEFAULT);
  }();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(limit.count()) * time_scale()));
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                const std::function<void()>& every_100ms) {
  limit = scaled(limit);
  // The ticks come as often as the limit grows, so a manual clock moves as far in all as
  // the test wrote, with more real time for each step.
  const auto tick = scaled(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start + tick;
  while (std::chrono::steady_clock::now() - start < limit) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (every_100ms && std::chrono::steady_clock::now() >= next_tick) {
      every_100ms();
      next_tick += tick;
    }
  }
  return cond();
}

}  // namespace korvel::testing
