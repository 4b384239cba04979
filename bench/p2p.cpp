// Endpoint throughput on 127.0.0.1: one stream carrying 1 GiB, and 64 concurrent requests
// each answered with 1 MiB, then 256 MiB on one stream through a relay on 127.0.0.1 with
// direct UDP blocked. Prints p2p_stream_MBps=<value>, p2p_requests_per_s=<value> and
// p2p_relay_MBps=<value>.
//
// KORVEL_BENCH_FILE=<path> sends that file's bytes on the one stream instead of 1 GiB from
// memory; KORVEL_BENCH_ONLY=stream stops after the stream (bench/p2p_vs_scp.sh uses both);
// KORVEL_BENCH_ONLY=relay runs only the relayed stream (for profiling it), and
// KORVEL_BENCH_RELAY_MIB=<n> sends n MiB through the relay instead of 256.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/relay_server.h"

using namespace korvel;
using namespace korvel::p2p;

namespace {

// Sizes are binary but the printed rates count 1e6 bytes: 1 GiB is 1073.7 MB, so two seconds give
// 536.9.
constexpr std::size_t kStreamBytes = std::size_t(1) << 30;
constexpr std::size_t kResponseBytes = std::size_t(1) << 20;
// With W unset, 64 workers send 8 requests each, 512 in all. W replaces the 64 and is read before
// main() starts.
const int kWorkers = std::getenv("W") ? std::atoi(std::getenv("W")) : 64;
constexpr int kRequestsPerWorker = 8;

class Handler : public ProtocolHandler {
 public:
  std::string debug_name() const override { return "bench"; }
  // Runs for the life of one connection and returns when no further stream can be accepted.
  asio::awaitable<void> accept(Connection c) override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto bi = co_await c.accept_bi();
      if (!bi) co_return;
      // Each stream gets a coroutine and strand of its own, so a slow one doesn't hold up the
      // others and several can run on the four threads at once.
      asio::co_spawn(asio::make_strand(ex), serve(std::move(*bi)), asio::detached);
    }
  }

 private:
  // 'u': read everything, answer "ok". 'g': answer 1 MiB.
  static asio::awaitable<void> serve(BiStream s) {
    // The first byte of a stream selects the answer; any byte other than 'u' gets the 1 MiB body.
    auto kind = co_await s.second.read_exact(1);
    if (!kind) co_return;
    if ((*kind)[0] == 'u') {
      std::vector<uint8_t> buf(1 << 20);
      // The answer is written only after this loop has ended, so a sender that waits for it also
      // times the receiving side.
      for (;;) {
        auto n = co_await s.second.read_some(buf);
        if (!n || *n == 0) break;
      }
      (void)co_await s.first.write_all("ok");
    } else {
      std::vector<uint8_t> body(kResponseBytes, 0x42);
      (void)co_await s.first.write_all(body);
    }
    (void)s.first.finish();
  }
};

// Bridges main() to the coroutines: starts the task on the context's threads and blocks until its
// value is there. Call it only from a thread that doesn't itself run ioc, and with such threads
// already started, or it waits forever.
template <typename T>
T run(asio::io_context& ioc, asio::awaitable<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  // The lambda captures nothing on purpose of lifetime: parameters are kept in the coroutine's
  // frame, while captures would die with the temporary lambda. The promise can be a reference
  // because this function stays blocked on its future.
  asio::co_spawn(
      asio::make_strand(ioc),
      [](asio::awaitable<T> t, std::promise<T>& p) -> asio::awaitable<void> { p.set_value(co_await std::move(t)); }(
          std::move(task), p),
      asio::detached);
  return f.get();
}

// Sends `total` bytes, read from `fd` when it is open, on one stream.
asio::awaitable<bool> one_stream(Connection c, std::size_t total = kStreamBytes, int fd = -1) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return false;
  if (!co_await bi->first.write_all("u")) co_return false;
  std::vector<uint8_t> buf(1 << 20, 0x17);
  for (std::size_t off = 0; off < total;) {
    // The last piece may be shorter: 2.5 MiB goes out as 1, 1 and 0.5 MiB. A total of 0 sends just
    // the leading 'u'.
    std::size_t n = std::min(buf.size(), total - off);
    if (fd >= 0) {
      // pread may return less than asked, so n and the offset follow what was really read. End of
      // file before `total`, as when the file shrank meanwhile, fails the transfer.
      ssize_t got = pread(fd, buf.data(), n, static_cast<off_t>(off));
      if (got <= 0) co_return false;
      n = static_cast<std::size_t>(got);
    }
    if (!co_await bi->first.write_all(std::span<const uint8_t>(buf.data(), n))) co_return false;
    off += n;
  }
  (void)bi->first.finish();
  // Finishing the send side first is what ends the handler's read loop; without it both ends would
  // wait for each other. Only the arrival of an answer within 16 bytes is checked, not its text.
  auto answer = co_await bi->second.read_to_end(16);
  co_return answer.has_value();
}

// Sends its requests one after another, so each worker has at most one in flight. A failed open or
// write ends it early: if the third open fails it returns 2, and main() counts the other 6 as
// failed.
asio::awaitable<int> worker(Connection c) {
  int ok = 0;
  for (int i = 0; i < kRequestsPerWorker; ++i) {
    auto bi = co_await c.open_bi();
    if (!bi) co_return ok;
    if (!co_await bi->first.write_all("g")) co_return ok;
    (void)bi->first.finish();
    // The limit equals the expected size, and the comparison after it rejects a body that ended
    // early.
    auto body = co_await bi->second.read_to_end(kResponseBytes);
    if (body && body->size() == kResponseBytes) ++ok;
  }
  co_return ok;
}

}  // namespace

int main() {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while there is nothing to do yet, before the first task is
  // spawned.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  // These four threads serve both endpoints, so the figures carry the cost of sending and
  // receiving together.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  auto cfg = [] {
    EndpointConfig c;
    // Port 0 lets the system pick a free port, so several endpoints can bind on the same address.
    c.bind_addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
    return c;
  };
  auto server = run(ioc, Endpoint::bind(cfg()));
  auto client = run(ioc, Endpoint::bind(cfg()));
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  // The protocol name must match the one given to connect() below, for the relayed pair as well.
  auto router = Router::builder(*server, ioc.get_executor()).accept("bench/1", std::make_shared<Handler>()).spawn();
  if (!router) return 1;
  auto conn = run(ioc, client->connect(server->node_addr(), "bench/1"));
  if (!conn) {
    std::fprintf(stderr, "connect failed: %s\n", conn.error().long_text().c_str());
    return 1;
  }

  const char* only = std::getenv("KORVEL_BENCH_ONLY");
  const bool relay_only = only && std::string_view(only) == "relay";
  std::size_t stream_bytes = relay_only ? 0 : kStreamBytes;
  int file = -1;
  if (const char* path = std::getenv("KORVEL_BENCH_FILE")) {
    struct stat st {};
    file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0 || fstat(file, &st) != 0) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    stream_bytes = static_cast<std::size_t>(st.st_size);
  }
  // The clock starts after the connection is made, so the handshake isn't part of the stream's
  // time.
  auto t0 = std::chrono::steady_clock::now();
  bool ok = true;
  double secs = 0;
  if (!relay_only) {
    ok = run(ioc, one_stream(*conn, stream_bytes, file));
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) std::fprintf(stderr, "stream transfer failed\n");
    std::printf("p2p_stream_MBps=%.1f\n", double(stream_bytes) / 1e6 / secs);
    std::fflush(stdout);
  }
  if (file >= 0) ::close(file);
  if (only && std::string_view(only) == "stream") {
    conn->close(0, "");
    router.value();
    client.value();
    work.reset();
    // stop() makes run() return even with handlers still pending. The joins must follow, as
    // destroying a joinable std::thread ends the program.
    ioc.stop();
    for (auto& t : threads) t.join();
    return ok ? 0 : 1;
  }

  // Atomic because workers on different strands add to it from several threads.
  std::atomic<int> done{0};
  std::vector<std::future<void>> futs;
  t0 = std::chrono::steady_clock::now();
  // With "relay" there are no workers: the loops below do nothing and 0 of 0 requests reports no
  // failure.
  const int workers = relay_only ? 0 : kWorkers;
  for (int w = 0; w < workers; ++w) {
    auto p = std::make_shared<std::promise<void>>();
    futs.push_back(p->get_future());
    asio::co_spawn(
        asio::make_strand(ioc),
        [](Connection c, std::atomic<int>& done, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
          // The count is added before the promise is set, so once all futures are ready `done` is
          // final.
          done += co_await worker(c);
          p->set_value();
        }(*conn, done, p),
        asio::detached);
  }
  for (auto& f : futs) f.get();
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // With 510 of 512 answered this reports 2 failed, and the rate below counts just the 510.
  if (done != workers * kRequestsPerWorker) std::fprintf(stderr, "%d requests failed\n", workers * kRequestsPerWorker - done.load());
  if (!relay_only) std::printf("p2p_requests_per_s=%.1f\n", double(done.load()) / secs);
  std::fflush(stdout);

  // Through a relay: direct UDP blocked on both sides, so every packet takes TLS over TCP
  // to the relay and back.
  RelayServerConfig rcfg;
  rcfg.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto relay = RelayServer::start(rcfg);
  if (!relay) {
    std::fprintf(stderr, "relay failed: %s\n", relay.error().long_text().c_str());
    return 1;
  }
  // mkstemp writes the chosen name into this array, so it must be writable. The file hands the
  // relay's certificate to both endpoints and is removed at the end.
  char ca[] = "/tmp/korvel-bench-relay-XXXXXX";
  int fd = mkstemp(ca);
  if (fd < 0 || write(fd, (*relay)->cert_pem().data(), (*relay)->cert_pem().size()) < 0) return 1;
  close(fd);
  auto rcfg_ep = [&] {
    EndpointConfig c = cfg();
    c.relay_urls = {(*relay)->url()};
    c.test_relay_ca_file = ca;
    c.test_block_direct = true;
    return c;
  };
  auto rserver = run(ioc, Endpoint::bind(rcfg_ep()));
  auto rclient = run(ioc, Endpoint::bind(rcfg_ep()));
  if (!rserver || !rclient) return 1;
  auto rrouter = Router::builder(*rserver, ioc.get_executor()).accept("bench/1", std::make_shared<Handler>()).spawn();
  // Both sides must have reached the relay before connecting, since with direct UDP blocked it is
  // their only path.
  if (!rrouter || !run(ioc, rserver->wait_online(std::chrono::seconds(10))) ||
      !run(ioc, rclient->wait_online(std::chrono::seconds(10)))) {
    std::fprintf(stderr, "relay not online\n");
    return 1;
  }
  // Names only the node and its relay, with no direct address, unlike the node_addr() used for the
  // first connection.
  NodeAddr raddr;
  raddr.id = rserver->node_id();
  raddr.relay_url = (*relay)->url();
  auto rconn = run(ioc, rclient->connect(raddr, "bench/1"));
  if (!rconn) {
    std::fprintf(stderr, "relay connect failed: %s\n", rconn.error().long_text().c_str());
    return 1;
  }
  const char* relay_mib = std::getenv("KORVEL_BENCH_RELAY_MIB");
  const unsigned long mib = relay_mib ? std::strtoul(relay_mib, nullptr, 10) : 256;
  // Held between 1 MiB and 64 GiB: text that isn't a number parses as 0 and becomes 1, and the
  // default 256 gives 268,435,456 bytes.
  const std::size_t kRelayBytes = std::size_t(std::clamp(mib, 1ul, 65536ul)) << 20;
  t0 = std::chrono::steady_clock::now();
  ok = run(ioc, one_stream(*rconn, kRelayBytes));
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ok) std::fprintf(stderr, "relayed transfer failed\n");
  std::printf("p2p_relay_MBps=%.1f\n", double(kRelayBytes) / 1e6 / secs);
  unlink(ca);
  rconn->close(0, "");

  conn->close(0, "");
  router.value();
  client.value();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
