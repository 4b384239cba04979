// Helpers for tests that run endpoints through a relay: a relay server on 127.0.0.1 whose
// self-signed certificate the endpoints trust, path queries, and a large stream transfer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/relay_server.h"
#include "tests/support/test_util.h"

// Gives tests a local relay, a child process they can watch, and coroutines that move data over a
// connection. A test builds the relay first and takes each endpoint's configuration from it, so
// that all of them share one address and one certificate file. Blocking waits here run against a
// steady-clock deadline whose length goes through `scaled`. The coroutines work in pairs: one side
// echoes what the other sends, and a generated pattern can be checked by length and digest instead
// of being kept in memory.
extern char** environ;

namespace korvel::p2p::testing {

struct LocalRelay {
  // With `discovery_path` the relay also serves discovery under it (discovery_url);
  // `tune` changes the rest of its configuration.
  explicit LocalRelay(std::optional<std::string> discovery_path = std::nullopt,
                      const std::function<void(RelayServerConfig&)>& tune = {}) {
    RelayServerConfig cfg;
    // Port 0 lets the system pick a free port, so relays running at the same time don't collide.
    cfg.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.discovery_path = std::move(discovery_path);
    // Runs last, so `tune` can also override the listen address and discovery path set above.
    if (tune) tune(cfg);
    auto s = RelayServer::start(cfg);
    if (!s) {
      ADD_FAILURE() << s.error().long_text();
      // A constructor can't return the failure, and the lines below dereference `server`.
      std::abort();
    }
    server = std::move(*s);
    url = server->url();
    discovery_url = server->discovery_url();
    ca_file = (dir / "relay.pem").string();
    korvel::testing::write_file(ca_file, server->cert_pem());
  }
  // An endpoint config on 127.0.0.1 that uses this relay.
  EndpointConfig config(bool block_direct) const {
    EndpointConfig cfg;
    cfg.bind_addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
    cfg.relay_urls = {url};
    cfg.test_relay_ca_file = ca_file;
    cfg.test_block_direct = block_direct;
    return cfg;
  }

  // Declared before `server`, so it is destroyed after it. Configs from config() name a file in
  // here, so keep the LocalRelay alive while endpoints use them.
  korvel::testing::TempDir dir;
  std::unique_ptr<RelayServer> server;
  std::string url;
  std::string discovery_url;
  std::string ca_file;
};

// A child process with its standard output in a pipe.
class Child {
 public:
  // If the pipe or the spawn fails, `pid_` stays or becomes -1 and started() returns false.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_add) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 1 loses the close-on-exec flag, while both original pipe ends
    // close in the child at exec.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const auto& e : env_add) env_store.push_back(e);
    std::vector<char*> env;
    // Pointers are taken only once `env_store` is complete, since growing it could move the
    // strings and leave them dangling.
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, read() in line() would never see end of file after the
    // child exits.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // A reaped pid may be reused by the system, so `exited_` keeps the signals from reaching
    // another process.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      wait_exit(std::chrono::seconds(5));
      if (!exited_) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // A line of output that starts with `prefix`, within `limit`.
  std::optional<std::string> line(std::string_view prefix, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + korvel::testing::scaled(limit);
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        all_ += l + "\n";
        if (l.starts_with(prefix)) return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above ends the
      // loop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(out_, tmp, sizeof tmp);
      // End of file returns at once instead of waiting out the limit.
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // Needs started() to be true, as waitpid() takes -1 to mean any child. Success reaps the child,
  // so its status can be had only once.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + korvel::testing::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // Follows the shell convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  const std::string& output() const { return all_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buf_;
  std::string all_;
};

inline std::string build_dir() { return KORVEL_BUILD_DIR; }

// The selected path: "relay", "direct" or "" when none.
inline std::string selected_path(const Connection& c) {
  for (const auto& p : c.paths()) {
    if (!p.selected) continue;
    return std::holds_alternative<PathInfo::Relay>(p.kind) ? "relay" : "direct";
  }
  return "";
}

// Polls `cond` every 20 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + korvel::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that came true during the final sleep, and makes a zero
  // limit still test once.
  return cond();
}

// Xorshift generator whose `state` carries over between calls, so successive blocks continue one
// sequence. Seed it with a nonzero value, because zero only ever yields zero. Only whole 8-byte
// words are written: a 20-byte span gets 16 bytes and its last 4 stay as they were.
inline void fill_pattern(std::span<uint8_t> out, uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(out.data() + i, &state, 8);
  }
}

// Reads a stream to its end: its length and digest.
inline asio::awaitable<Result<std::pair<std::size_t, Blake3Digest>>> digest_stream(RecvStream& r) {
  Blake3Hasher h;
  std::vector<uint8_t> buf(64 << 10);
  std::size_t n = 0;
  for (;;) {
    auto k = co_await r.read_some(buf);
    if (!k) co_return fail(k.error());
    // A read of zero bytes marks the end of the stream.
    if (*k == 0) co_return std::pair{n, h.finalize()};
    h.update(std::span<const uint8_t>(buf.data(), *k));
    n += *k;
  }
}

// Echoes every bidirectional stream back until the peer finishes it.
inline asio::awaitable<void> echo_streams(Connection c) {
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    auto data = co_await bi->second.read_to_end(1 << 20);
    // A failed read drops only this stream; the loop ends when accept_bi() fails.
    if (!data) continue;
    (void)co_await bi->first.write_all(std::span<const uint8_t>(*data));
    (void)bi->first.finish();
  }
}

inline asio::awaitable<Result<std::string>> round_trip(Connection c, std::string text) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return fail(bi.error());
  if (auto ok = co_await bi->first.write_all(text); !ok) co_return fail(ok.error());
  // Must come before the read: echo_streams() replies only after it has read to the end of the
  // stream, so both sides would otherwise wait on each other.
  if (auto ok = bi->first.finish(); !ok) co_return fail(ok.error());
  auto back = co_await bi->second.read_to_end(1 << 20);
  if (!back) co_return fail(back.error());
  co_return std::string(back->begin(), back->end());
}

}  // namespace korvel::p2p::testing
