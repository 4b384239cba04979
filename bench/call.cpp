// A voice call on 127.0.0.1: two korvel-server programs whose people are contacts; A's
// microphone is a click at every whole 500 ms of CLOCK_MONOTONIC, B's output a WAV file
// with the time of each block. A click's latency is the time B played it minus the time
// A made it. The anchor, in the same run and at the same time: a plain UDP echo on
// loopback of 50 packets a second of an Opus frame's size (one way = half the round
// trip). Prints call_latency_p50_ms, call_latency_p95_ms, call_loss_pct,
// udp_latency_p95_ms and udp_loss_pct.
//
// KORVEL_BENCH_SECONDS=<s> sets the call's length (default 60).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/features/chat/chat_people.h"

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kPeriodUs = 500'000;

uint64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool wait_call(ApiClient& api, const std::string& state) {
  for (int i = 0; i < 50; ++i) {
    auto e = api.wait_event("call", 30s);
    if (!e) return false;
    if ((*e)["state"] == state) return true;
  }
  return false;
}

struct Measured {
  std::vector<double> latencies_ms;
  std::map<uint64_t, int> per_10s;  // clicks heard per 10 s of the call
  double loss_pct = 0;
};

// Click onsets in B's recording, each against the whole 500 ms before it.
Measured clicks(const std::string& wav, uint64_t from_us, uint64_t to_us) {
  Measured m;
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<uint64_t, uint64_t> times;  // first sample of a block -> µs
  std::ifstream t(wav + ".times");
  unsigned long long idx = 0, us = 0;
  while (t >> idx >> us) times[idx] = us;
  const size_t n = bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0;
  auto sample = [&](size_t i) {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[44 + 2 * i]) | (static_cast<uint8_t>(bytes[45 + 2 * i]) << 8));
  };
  int16_t peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(sample(i))));
  // The canceller's gain control may bring later clicks down; between them is silence.
  const int threshold = std::max(600, peak / 20);
  // The clicks made inside the window and played before its end.
  const uint64_t first = (from_us + kPeriodUs - 1) / kPeriodUs * kPeriodUs;
  const uint64_t last = (to_us - kPeriodUs) / kPeriodUs * kPeriodUs;
  size_t quiet_until = 0;
  std::set<uint64_t> periods;
  for (size_t i = 0; i < n; ++i) {
    if (i < quiet_until || std::abs(sample(i)) < threshold) continue;
    quiet_until = i + 48 * 200;
    auto it = times.upper_bound(i);
    if (it == times.begin()) continue;
    --it;
    uint64_t played = it->second + (i - it->first) * 1'000'000 / 48'000;
    uint64_t made = played / kPeriodUs * kPeriodUs;
    if (made < first || made > last) continue;
    periods.insert(made);
    ++m.per_10s[(made - first) / 10'000'000];
    m.latencies_ms.push_back(static_cast<double>(played - made) / 1000.0);
  }
  const double expected = static_cast<double>((last - first) / kPeriodUs + 1);
  m.loss_pct = expected > 0 ? std::max(0.0, 100.0 * (1.0 - static_cast<double>(periods.size()) / expected)) : 0;
  return m;
}

// The UDP echo of 50 packets a second, until `stop`.
Measured udp_echo(const std::atomic<bool>& stop) {
  Measured m;
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  timeval tv{0, 100'000};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread echo([&] {
    char buf[2048];
    while (!stop) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t r = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (r > 0) ::sendto(server, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::atomic<uint64_t> sent{0};
  std::thread sender([&] {
    auto next = std::chrono::steady_clock::now();
    char buf[120] = {0};
    while (!stop) {
      uint64_t now = mono_us();
      std::memcpy(buf, &now, sizeof now);
      ::sendto(client, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ++sent;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  uint64_t got = 0;
  while (!stop) {
    char buf[2048];
    ssize_t r = ::recv(client, buf, sizeof buf, 0);
    if (r < 8) continue;
    uint64_t at = 0;
    std::memcpy(&at, buf, sizeof at);
    m.latencies_ms.push_back(static_cast<double>(mono_us() - at) / 2000.0);
    ++got;
  }
  sender.join();
  echo.join();
  ::close(server);
  ::close(client);
  m.loss_pct = sent > 0 ? 100.0 * (1.0 - static_cast<double>(got) / static_cast<double>(sent)) : 0;
  return m;
}

}  // namespace

int main() {
  const char* s_env = std::getenv("KORVEL_BENCH_SECONDS");
  const int seconds = s_env ? std::max(5, std::atoi(s_env)) : 60;
  TempDir tmp;
  const std::string b_wav = (tmp.path() / "b-played.wav").string();
  TwoPeople p(tmp, {"KORVEL_AUDIO_INPUT=click:500", "KORVEL_AUDIO_OUTPUT=wav:" + (tmp.path() / "a-played.wav").string()},
              {"KORVEL_AUDIO_INPUT=tone:660", "KORVEL_AUDIO_OUTPUT=wav:" + b_wav});
  p.make_contacts();
  if (!p.api_a || !p.api_b || !contact_listed_as(*p.api_b, "alik", "active")) {
    std::fprintf(stderr, "contacts not made\n%s\n", p.a.program().err().c_str());
    return 1;
  }
  ApiClient& a = *p.api_a;
  ApiClient& b = *p.api_b;
  if (!a.send({{"type", "comm_call"}, {"id", "boris"}}) || !wait_call(b, "ringing")) {
    return std::fprintf(stderr, "no ring\n%s\n", p.a.program().err().c_str()), 1;
  }
  if (!b.send({{"type", "call_answer"}, {"accept", true}}) || !wait_call(a, "active") || !wait_call(b, "active")) {
    return std::fprintf(stderr, "call not active\n%s\n", p.b.program().err().c_str()), 1;
  }
  // The first second settles the jitter buffer and the canceller.
  std::this_thread::sleep_for(1s);
  std::atomic<bool> stop{false};
  Measured udp;
  std::thread anchor([&] { udp = udp_echo(stop); });
  const uint64_t from = mono_us();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t to = mono_us();
  stop = true;
  anchor.join();
  (void)a.send({{"type", "call_hangup"}});
  (void)wait_call(a, "idle");
  Measured call = clicks(b_wav, from, to);
  std::printf("call_latency_p50_ms=%.1f\n", percentile(call.latencies_ms, 0.5));
  std::printf("call_latency_p95_ms=%.1f\n", percentile(call.latencies_ms, 0.95));
  std::printf("call_loss_pct=%.2f\n", call.loss_pct);
  std::printf("udp_latency_p95_ms=%.3f\n", percentile(udp.latencies_ms, 0.95));
  std::printf("udp_loss_pct=%.2f\n", udp.loss_pct);
  for (const auto& [at, heard] : call.per_10s) std::fprintf(stderr, "clicks heard in %llu0..%llu0 s: %d of 20\n", static_cast<unsigned long long>(at), static_cast<unsigned long long>(at + 1), heard);
  return 0;
}
