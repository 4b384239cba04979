// Terminal throughput on 127.0.0.1: one own device runs `cat` of a 256 MiB file in a
// terminal session of another, over SSH on the link stream; the bytes are counted from
// the "data" events the client's user interface gets. Prints term_MBps. The file is
// KORVEL_BENCH_FILE (made of 'a' when not given, so the terminal passes it unchanged).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>


#include "base/codec.h"
#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/terminal/terminal_internal.h"
#include "tests/support/link_harness.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr std::size_t kBytes = std::size_t(256) << 20;

}  // namespace

int main() {
  std::string file;
  if (const char* given = std::getenv("KORVEL_BENCH_FILE")) {
    file = given;
  } else {
    file = "/dev/shm/korvel-term-bench";
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'a');
    for (std::size_t i = 0; i < kBytes / chunk.size(); ++i) out << chunk;
  }
  LinkTestRuntime rt;
  TestDevice desktop, laptop;
  std::atomic<uint64_t> received{0};
  // The decoded length from the Base64 text alone: the count must not slow the session.
  auto count = [&received](const std::string& text) {
    const std::string key = "\"data\":\"";
    auto at = text.find(key, text.find("\"kind\":\"data\"") + 1);
    if (at == std::string::npos) at = text.find(key);
    if (at == std::string::npos) return;
    at += key.size();
    auto end = text.find('"', at);
    if (end == std::string::npos) return;
    std::size_t len = end - at;
    std::size_t pad = (len >= 1 && text[end - 1] == '=') + (len >= 2 && text[end - 2] == '=');
    received += len / 4 * 3 - pad;
  };
  laptop.tap = [count](const std::string& text) {
    if (text.find("\"kind\":\"data\"") == std::string::npos) return false;
    count(text);
    return true;
  };
  if (!start_device(desktop, rt.runtime()) || !start_device(laptop, rt.runtime())) {
    std::fprintf(stderr, "link start failed\n");
    return 1;
  }
  pair_in_memory(laptop, desktop, true);
  if (!term_cmd_enable(desktop.node, "ssh", true, true)) return 1;
  auto sid = term_cmd_open(laptop.node, own_id(*desktop.node), 200, 50);
  if (!sid) return 1;
  // The prompt and the echoed command go first; the file follows the marker's output.
  (void)term_cmd_input(*laptop.node, *sid, base64_encode("stty raw -echo; sleep 1; cat " + file + "\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t before = received.load();
  auto wait_start = std::chrono::steady_clock::now();
  while (received.load() == before && std::chrono::steady_clock::now() - wait_start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t start_bytes = received.load();
  while (received.load() - start_bytes < kBytes - (1 << 20) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(600)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t got = received.load() - start_bytes;
  (void)term_cmd_input(*laptop.node, *sid, base64_encode("\x03\x04exit\n"));
  std::printf("term_MBps=%.1f\n", double(got) / 1e6 / secs);
  if (!std::getenv("KORVEL_BENCH_FILE")) std::remove(file.c_str());
  return 0;
}
