// The local API under load: 64 sessions on 127.0.0.1 send "core_status" to a core of a
// temporary data directory, one command in flight per session, beside the same number of
// plain TCP echo round trips on loopback (64 connections, a thread each on both sides).
// Every window receives every event, so a session counts its command answered once it
// has seen as many "core_status" events as there are sessions since it sent: an upper
// bound of its own answer's latency. Prints name=value lines. Run by hand:
// bench_localapi [commands per session, default 200 | "start" for the start figures alone |
// "burst" for the burst figures alone].
//
// Before that, the real korvel-server starts headless, twice on an empty data directory
// and twice on one with 1,000 journal entries, 20 paired devices and 100 files in its
// Cloud folder: from the spawn to the first "core_status" answer and to the first pairing
// code (the "link" event of "link_qr"), then its memory once idle (VmRSS 3 s after it
// is on line and has let go of its start-up pages), split into the libraries' mapped
// pages, the program's own and anonymous memory (heap, allocator arenas, thread stacks);
// idle_rss_kib is the largest VmRSS of the four. A fifth start on an empty directory
// stays idle for 60 s: idle_60s_rss_kib, what the pages idle touches again add.
//
// "burst": one window sends 135 "comm_group_create" commands with 1 MB values at once
// while another sends "core_status" every 20 ms: that window's round trips during the
// burst (burst_other_session_core_status_*) beside the same round trips on the same core
// before the burst (quiet_other_session_core_status_*, the anchor). The same again with
// every window's commands counted together, as if no window had a share of its own
// (shared_inbox_*).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/fs.h"
#include "core/crypto.h"
#include "core/link/link_start.h"
#include "core/link/sec.h"
#include "core/service/service.h"
#include "host/features.h"
#include "host/local_api.h"
#include "host/local_frames.h"
#include "host/service_conn.h"
#include "host/sessions.h"
#include "tests/support/server_process.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;
constexpr int kSessions = 64;

struct Figures {
  double per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures figures(std::vector<double>& lat_us, double secs) {
  std::sort(lat_us.begin(), lat_us.end());
  Figures f;
  f.per_s = static_cast<double>(lat_us.size()) / secs;
  if (!lat_us.empty()) {
    f.p50_us = lat_us[lat_us.size() / 2];
    f.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  }
  return f;
}

// Runs `per_session(i, lat)` on kSessions threads at once; the latencies of all.
template <typename F>
std::pair<std::vector<double>, double> run_all(F per_session) {
  std::vector<std::vector<double>> lat(kSessions);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kSessions; ++i) threads.emplace_back([&, i] { per_session(i, lat[i]); });
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> secs = Clock::now() - start;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return {std::move(all), secs.count()};
}

bool is_status(const std::string& frame) { return frame.find("\"type\":\"core_status\"") != std::string::npos; }

// The core as korvel-server runs it, with its link and every feature, on 127.0.0.1 alone
// and without outside services, behind the local API with `sessions` windows connected;
// ready once the link has published its first state. `shared_inbox`: the windows' commands
// share one count in the core, with no share of each window's own (for comparison only).
class BenchCore {
 public:
  BenchCore(const std::filesystem::path& dir, int sessions, bool shared_inbox = false) {
    auto runtime = Runtime::create({.workers = 4, .blocking_threads = 1});
    if (!runtime) std::exit(1);
    runtime_ = std::move(*runtime);
    table_ = std::make_shared<SessionTable>([](std::string_view) {});
    auto slot = slot_;
    auto slot_mu = slot_mu_;
    TextSink to_core = [slot, slot_mu](std::string text) {
      std::lock_guard lock(*slot_mu);
      slot->send(std::move(text));
    };
    ::setenv("KORVEL_RELAY_URL", "", 1);
    ::setenv("KORVEL_DISCOVERY_URL", "", 1);
    LinkStartOptions link;
    link.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
    auto linked = std::make_shared<std::atomic<bool>>(false);
    EventHook hook = [linked](std::string_view event, uint64_t, const TextSink&) {
      if (event.find("\"type\":\"link\"") != std::string_view::npos &&
          event.find("\"kind\":\"state\"") != std::string_view::npos)
        linked->store(true);
    };
    auto core = core_start(CoreArgs{dir, ClientConfig{}, "bench"}, make_route_event_sink(table_, hook, to_core), nullptr,
                           nullptr, host_core_options(std::move(link)));
    if (!core) {
      std::fprintf(stderr, "core: %s\n", core.error().long_text().c_str());
      std::exit(1);
    }
    core_ = std::move(*core);
    {
      std::lock_guard lock(*slot_mu_);
      *slot_ = core_.commands;
    }
    auto listener = server_port_file(dir);
    if (!listener) std::exit(1);
    CoreInbox inbox = session_inbox(core_.commands, to_core);
    if (shared_inbox) inbox.split = nullptr;
    api_ = std::make_unique<LocalApiServer>(runtime_->executor(), listener->token, table_, std::move(inbox));
    api_->listen(std::move(listener->fd));
    for (int i = 0; i < sessions; ++i) {
      auto c = connect_service(dir);
      if (!c) std::exit(1);
      conns.push_back(std::move(*c));
    }
    while (table_->count() < static_cast<size_t>(sessions)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto until = Clock::now() + std::chrono::seconds(60); !linked->load();) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "link of the core not started\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~BenchCore() {
    for (auto& c : conns) ::shutdown(c.get(), SHUT_RDWR);
    api_->stop();
    runtime_->shutdown();
    {
      std::lock_guard lock(*slot_mu_);
      *slot_ = CommandSender();
    }
    auto stopped = core_.stopped;
    core_ = CoreHandle();
    if (stopped) (void)stopped->wait(std::chrono::seconds(30));
  }
  BenchCore(const BenchCore&) = delete;
  BenchCore& operator=(const BenchCore&) = delete;

  std::vector<OwnedFd> conns;

 private:
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<SessionTable> table_;
  std::shared_ptr<CommandSender> slot_ = std::make_shared<CommandSender>();
  std::shared_ptr<std::mutex> slot_mu_ = std::make_shared<std::mutex>();
  CoreHandle core_;
  std::unique_ptr<LocalApiServer> api_;
};

Figures bench_local_api(const std::filesystem::path& dir, int count) {
  BenchCore core(dir, kSessions);
  auto [lat, secs] = run_all([&](int i, std::vector<double>& out) {
    const int fd = core.conns[i].get();
    for (int n = 0; n < count; ++n) {
      const auto t0 = Clock::now();
      if (!host_write_frame(fd, R"({"type":"core_status"})")) return;
      // Answers to others may already be on the way; a session waits until as many
      // answers as there are sessions have passed since its own command.
      int seen = 0;
      while (seen < kSessions) {
        auto f = host_read_frame(fd);
        if (!f || !*f) return;
        if (is_status(**f)) ++seen;
      }
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  return figures(lat, secs);
}

// One window's "core_status" round trips, `pause` apart, until `done`: each waits for the
// next "core_status" event, which is its own while no other window asks.
std::vector<double> status_round_trips_ms(int fd, const std::function<bool()>& done, std::chrono::milliseconds pause) {
  std::vector<double> out;
  while (!done()) {
    const auto t0 = Clock::now();
    if (!host_write_frame(fd, R"({"type":"core_status"})")) break;
    for (;;) {
      auto f = host_read_frame(fd);
      if (!f || !*f) return out;
      if (is_status(**f)) break;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(pause);
  }
  return out;
}

// A burst of heavy commands on one window beside another window's "core_status": the
// other's latency during the burst, and without it (the anchor) on the same core; the
// names' prefix is `label`.
void bench_burst(const std::filesystem::path& dir, const std::string& label, bool shared_inbox) {
  constexpr int kBurst = 135;
  constexpr size_t kValueBytes = 1'000'000;
  BenchCore core(dir, 2, shared_inbox);
  const int heavy = core.conns[0].get();
  const int probe = core.conns[1].get();
  // A group needs the Communicator profile.
  const nlohmann::json profile{{"type", "comm_put"},
                               {"data", {{"id", "bench"}, {"nick", "Бенч"}, {"gender", "m"}, {"age", 30}}}};
  if (!host_write_frame(heavy, profile.dump())) std::exit(1);
  for (;;) {
    auto f = host_read_frame(heavy);
    if (!f || !*f) std::exit(1);
    if ((*f)->find("\"type\":\"comm_saved\"") != std::string::npos) break;
    if ((*f)->find("\"type\":\"error\"") != std::string::npos) {
      std::fprintf(stderr, "profile: %s\n", (*f)->c_str());
      std::exit(1);
    }
  }
  int rounds = 0;
  std::vector<double> anchor = status_round_trips_ms(probe, [&] { return rounds++ >= 40; }, std::chrono::milliseconds(20));
  // The heavy window takes in what comes to it, or its queue would drop it.
  std::atomic<int> finished{0};
  std::atomic<int> created{0};
  std::thread taker([&] {
    while (finished.load() < kBurst) {
      auto f = host_read_frame(heavy);
      if (!f || !*f) return;
      const bool made = (*f)->find("\"type\":\"comm_group_created\"") != std::string::npos;
      if (made) created.fetch_add(1);
      if (made || (*f)->find("\"type\":\"error\"") != std::string::npos) finished.fetch_add(1);
    }
  });
  const std::string frame = nlohmann::json{{"type", "comm_group_create"}, {"name", std::string(kValueBytes, 'x')}}.dump();
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kBurst; ++i) {
      if (!host_write_frame(heavy, frame)) return;
    }
  });
  std::vector<double> during =
      status_round_trips_ms(probe, [&] { return finished.load() >= kBurst; }, std::chrono::milliseconds(20));
  sender.join();
  taker.join();
  const double burst_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const char* l = label.c_str();
  const auto print = [l](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s%s_samples=%zu\n", l, name, v.size());
    std::printf("%s%s_p50_ms=%.1f\n", l, name, v.empty() ? -1.0 : v[v.size() / 2]);
    std::printf("%s%s_max_ms=%.1f\n", l, name, v.empty() ? -1.0 : v.back());
  };
  std::printf("%sburst_commands=%d\n", l, kBurst);
  std::printf("%sburst_value_bytes=%zu\n", l, kValueBytes);
  std::printf("%sburst_finished=%d\n", l, finished.load());
  std::printf("%sburst_groups_created=%d\n", l, created.load());
  std::printf("%sburst_seconds=%.2f\n", l, burst_s);
  print("quiet_other_session_core_status", std::move(anchor));
  print("burst_other_session_core_status", std::move(during));
}

Figures bench_tcp_echo(int count) {
  OwnedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 128) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::exit(1);
  std::vector<std::thread> echoers;
  std::vector<OwnedFd> clients;
  for (int i = 0; i < kSessions; ++i) {
    OwnedFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    int one = 1;
    ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    OwnedFd s(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    echoers.emplace_back([s = std::make_shared<OwnedFd>(std::move(s))] {
      for (;;) {
        auto f = host_read_frame(s->get());
        if (!f || !*f || !host_write_frame(s->get(), **f)) return;
      }
    });
    clients.push_back(std::move(c));
  }
  auto [lat, secs] = run_all([&](int i, std::vector<double>& out) {
    const int fd = clients[i].get();
    for (int n = 0; n < count; ++n) {
      const auto t0 = Clock::now();
      if (!host_write_frame(fd, R"({"type":"core_status"})")) return;
      auto f = host_read_frame(fd);
      if (!f || !*f) return;
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  for (auto& c : clients) ::shutdown(c.get(), SHUT_RDWR);
  for (auto& t : echoers) t.join();
  return figures(lat, secs);
}

struct StartFigures {
  double status_ms = -1;
  double code_ms = -1;
  long rss_kb = 0;
  long libs_kb = 0;     // pages of mapped shared libraries
  long program_kb = 0;  // the program file's own pages
  long anon_kb = 0;     // heap, allocator arenas, thread stacks
  int threads = 0;
};

// Sums the resident pages of /proc/<pid>/smaps by what is mapped.
void read_memory(pid_t pid, StartFigures& f) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kb = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) f.threads = std::atoi(line.c_str() + 8);
  }
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long* into = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode >> path;
      into = path.empty() || path.starts_with("[") ? &f.anon_kb
             : path.find(".so") != std::string::npos ? &f.libs_kb
                                                     : &f.program_kb;
    } else if (into && line.starts_with("Rss:")) {
      *into += std::atol(line.c_str() + 4);
    }
  }
}

// The data directory `dir` as a device in use leaves it: journal entries, paired devices
// (ids that are never on line) and files in its Cloud folder.
void fill_data_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "cloud");
  std::ofstream journal(dir / "journal.jsonl");
  for (int i = 0; i < 1000; ++i) {
    journal << R"({"at":)" << 1'700'000'000'000 + i * 1000 << R"(,"detail":"","kind":"app","text":"запись )" << i
            << "\"}\n";
  }
  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  for (int i = 0; i < 20; ++i) {
    Bytes id(32);
    random_bytes(id);
    peers.push_back(to_json(Peer{hex_encode(id), "Устройство " + std::to_string(i), "Linux", ""}));
  }
  std::ofstream(dir / "link_peers.json") << peers.dump();
  const std::string body(64 * 1024, 'x');
  for (int i = 0; i < 100; ++i) std::ofstream(dir / "cloud" / ("file-" + std::to_string(i) + ".bin")) << body;
}

StartFigures bench_start(bool filled, std::chrono::seconds idle = std::chrono::seconds(3)) {
  korvel::testing::TempDir tmp;
  StartFigures f;
  if (filled) fill_data_dir(tmp / "start");
  const auto t0 = Clock::now();
  korvel::testing::ServerDevice dev(tmp, "start", korvel::testing::device_env(tmp, "start"));
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  std::optional<korvel::testing::ApiClient> api;
  while (!api && ms() < 30'000) {
    if (auto c = korvel::testing::ApiClient::connect(dev.dir())) {
      api = std::move(*c);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!api) return f;
  if (api->call({{"type", "core_status"}}, "core_status")) f.status_ms = ms();
  // Asked again every 100 ms until the link can make one, as a person would press again.
  while (f.code_ms < 0 && ms() < 30'000) {
    if (!api->send({{"type", "link_qr"}})) return f;
    if (api->wait_event("link", std::chrono::milliseconds(100),
                        [](const nlohmann::json& e) { return e.value("kind", "") == "ticket"; }))
      f.code_ms = ms();
  }
  // The server lets its start-up pages go once the link is ready, within 60 s at most.
  if (dev.wait_online() && dev.program().stderr_has("страницы запуска отпущены", std::chrono::seconds(70))) {
    std::this_thread::sleep_for(idle);
    read_memory(dev.program().pid(), f);
  }
  return f;
}

void print_start(const char* data, int run, const StartFigures& f) {
  std::printf("start_%s%d_core_status_ms=%.1f\n", data, run, f.status_ms);
  std::printf("start_%s%d_pairing_code_ms=%.1f\n", data, run, f.code_ms);
  std::printf("start_%s%d_idle_vmrss_kb=%ld\n", data, run, f.rss_kb);
  std::printf("start_%s%d_idle_libraries_kb=%ld\n", data, run, f.libs_kb);
  std::printf("start_%s%d_idle_program_kb=%ld\n", data, run, f.program_kb);
  std::printf("start_%s%d_idle_anonymous_kb=%ld\n", data, run, f.anon_kb);
  std::printf("start_%s%d_idle_threads=%d\n", data, run, f.threads);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "burst") {
    korvel::testing::TempDir tmp;
    for (const bool shared : {false, true}) {
      const auto dir = tmp / (shared ? "shared" : "server");
      std::filesystem::create_directories(dir);
      bench_burst(dir, shared ? "shared_inbox_" : "", shared);
    }
    return 0;
  }
  const bool start_only = argc > 1 && std::string_view(argv[1]) == "start";
  const int count = argc > 1 && !start_only ? std::atoi(argv[1]) : 200;
  // The idle figure is the largest of the four starts: the bound holds for each of them.
  long idle_rss_kib = 0;
  for (bool filled : {false, true}) {
    for (int run = 1; run <= 2; ++run) {
      const StartFigures f = bench_start(filled);
      print_start(filled ? "filled" : "empty", run, f);
      idle_rss_kib = f.rss_kb > 0 && idle_rss_kib >= 0 ? std::max(idle_rss_kib, f.rss_kb) : -1;
    }
  }
  std::printf("idle_rss_kib=%ld\n", idle_rss_kib);
  const StartFigures later = bench_start(false, std::chrono::seconds(60));
  print_start("empty_idle60s_", 1, later);
  std::printf("idle_60s_rss_kib=%ld\n", later.rss_kb > 0 ? later.rss_kb : -1);
  if (start_only) return 0;
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path() / ("korvel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir, ec);
  const Figures api = bench_local_api(dir, count);
  const Figures echo = bench_tcp_echo(count);
  std::filesystem::remove_all(dir, ec);
  std::printf("sessions=%d\n", kSessions);
  std::printf("commands_per_session=%d\n", count);
  std::printf("localapi_commands_per_s=%.0f\n", api.per_s);
  std::printf("localapi_p50_us=%.0f\n", api.p50_us);
  std::printf("localapi_p99_us=%.0f\n", api.p99_us);
  std::printf("tcp_echo_round_trips_per_s=%.0f\n", echo.per_s);
  std::printf("tcp_echo_p50_us=%.0f\n", echo.p50_us);
  std::printf("tcp_echo_p99_us=%.0f\n", echo.p99_us);
  return 0;
}
