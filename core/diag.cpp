#include "core/diag.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"

namespace korvel {

namespace {

// The ring and the sink are never destroyed: a detached thread that finishes its work
// while the process exits (a postman pass, a blocking job) still logs through them.
std::mutex g_ring_mu;
std::deque<std::string>& g_ring = *new std::deque<std::string>;  // guarded by g_ring_mu

std::mutex g_sink_mu;
SharedSink& g_sink = *new SharedSink;  // guarded by g_sink_mu

std::atomic<bool> g_verbose{false};

SharedSink current_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

// One write call per line, so lines of different threads do not interleave mid-line.
void write_stderr(const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool starts_with_network_or_media(std::string_view origin) {
  for (std::string_view prefix : log_origin::kNetworkAndMedia) {
    if (origin.starts_with(prefix)) return true;
  }
  return false;
}

bool bridge_wants(LogLevel level, std::string_view origin) {
  return diag_lib_passes(level, origin, g_verbose.load(std::memory_order_relaxed));
}

void bridge_deliver(const LogEvent& event) { diag_log(diag_lib_text(event)); }

constexpr LibLogReceiver kBridge{&bridge_wants, &bridge_deliver};

}  // namespace

std::string diag_format_line(std::chrono::system_clock::time_point at, std::string_view text) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  int64_t of_day = ms % 86'400'000;
  return fmt::format("{:02}:{:02}:{:02}.{:03} {}", of_day / 3'600'000, of_day / 60'000 % 60,
                     of_day / 1000 % 60, of_day % 1000, text);
}

void diag_log(std::string_view text) {
  std::string line = diag_format_line(std::chrono::system_clock::now(), text);
  write_stderr(line);
  {
    std::lock_guard lock(g_ring_mu);
    g_ring.push_back(line);
    while (g_ring.size() > kDiagRingLines) g_ring.pop_front();
  }
  // Taken after the ring append: a line that misses the copy in diag_sink_set is
  // appended after the new sink was installed, so it sees that sink here.
  SharedSink sink = current_sink();
  if (!sink) return;
  try {
    nlohmann::json event = {{"type", "log"}, {"line", std::move(line)}};
    (*sink)(json::dump_compact(event));
  } catch (...) {
    // A failing sink must not take the caller down; the line is in the ring.
  }
}

std::vector<std::string> diag_lines() {
  std::lock_guard lock(g_ring_mu);
  return {g_ring.begin(), g_ring.end()};
}

void diag_clear() {
  std::lock_guard lock(g_ring_mu);
  g_ring.clear();
}

std::vector<std::string> diag_sink_set(SharedSink sink) {
  SharedSink previous;
  {
    std::lock_guard lock(g_sink_mu);
    previous = std::exchange(g_sink, std::move(sink));
  }
  previous.reset();  // released outside the lock: its destructor may log
  return diag_lines();
}

void diag_sink_clear() {
  SharedSink previous;
  {
    std::lock_guard lock(g_sink_mu);
    previous = std::exchange(g_sink, nullptr);
  }
}

void diag_set_verbose(bool on) { g_verbose.store(on, std::memory_order_relaxed); }

bool diag_verbose() { return g_verbose.load(std::memory_order_relaxed); }

void diag_init() {
  static std::once_flag once;
  std::call_once(once, [] { set_lib_log_receiver(&kBridge); });
}

bool diag_lib_passes(LogLevel level, std::string_view origin, bool verbose) {
  if (level >= LogLevel::kWarn) return true;
  if (!starts_with_network_or_media(origin)) return false;
  if (level == LogLevel::kInfo) return true;
  return level == LogLevel::kDebug && verbose;
}

std::string diag_short_origin(std::string_view origin) {
  std::size_t first_end = origin.find("::");
  if (first_end == std::string_view::npos) return std::string(origin);
  std::string_view first = origin.substr(0, first_end);
  std::string_view last = origin.substr(origin.rfind("::") + 2);
  if (first == last) return std::string(origin);
  return fmt::format("{}\u2026{}", first, last);
}

std::string diag_lib_text(const LogEvent& event) {
  std::string_view message = event.message;
  for (const LogField& f : event.fields) {
    if (f.first == "message") message = f.second;
  }
  std::string text = fmt::format("[{} {}] {}", log_level_name(event.level),
                                 diag_short_origin(event.origin), message);
  for (const LogField& f : event.fields) {
    if (f.first == "message") continue;
    text += ' ';
    text += f.first;
    text += '=';
    text += f.second;
  }
  return text;
}

}  // namespace korvel
