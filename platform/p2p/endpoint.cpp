// The Endpoint handle, the build's default relay and discovery service, and the texts of
// close reasons. The core behind the handle is in endpoint_internal.h.
#include "platform/p2p/endpoint.h"

#include <cstdlib>
#include <future>
#include <thread>

#include <asio/steady_timer.hpp>

#include "base/runtime.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/router_internal.h"

// No relay or discovery service of the product exists yet, so a build names none
// (a plain start would otherwise retry unresolvable hosts forever); the CMake settings
// KORVEL_DEFAULT_RELAY_URL and KORVEL_DEFAULT_DISCOVERY_URL name real ones.
#ifndef KORVEL_DEFAULT_RELAY_URL
#define KORVEL_DEFAULT_RELAY_URL ""
#endif
#ifndef KORVEL_DEFAULT_DISCOVERY_URL
#define KORVEL_DEFAULT_DISCOVERY_URL ""
#endif

namespace korvel::p2p {

namespace {

std::optional<std::string> setting(const char* env, const char* build) {
  if (const char* v = std::getenv(env)) {
    if (*v == '\0') return std::nullopt;
    return std::string(v);
  }
  if (*build == '\0') return std::nullopt;
  return std::string(build);
}

}  // namespace

std::optional<std::string> default_relay_url() {
  return setting("KORVEL_RELAY_URL", KORVEL_DEFAULT_RELAY_URL);
}
std::optional<std::string> default_discovery_url() {
  return setting("KORVEL_DISCOVERY_URL", KORVEL_DEFAULT_DISCOVERY_URL);
}

std::string close_reason_text(const CloseReason& reason) {
  struct Text {
    std::string operator()(const ApplicationClosed& a) const {
      if (a.reason.empty()) return fmt::format("узел закрыл соединение (код {})", a.code);
      return fmt::format("узел закрыл соединение (код {}: {})", a.code, a.reason);
    }
    std::string operator()(const TransportError& t) const {
      if (t.code == 0) return "узел закрыл соединение";
      if (t.code == 0x178) return "узел не поддерживает этот протокол";
      if (t.code >= 0x100 && t.code <= 0x1ff) {
        return fmt::format("рукопожатие не удалось (TLS alert {})", t.code - 0x100);
      }
      if (t.reason.empty()) return fmt::format("ошибка QUIC 0x{:x}", t.code);
      return fmt::format("ошибка QUIC 0x{:x}: {}", t.code, t.reason);
    }
    std::string operator()(const TimedOut&) const { return "узел не отвечает (тайм-аут)"; }
    std::string operator()(const Reset&) const { return "узел сбросил соединение"; }
    std::string operator()(const LocallyClosed&) const { return "соединение закрыто"; }
  };
  return std::visit(Text{}, reason);
}

// ---------------------------------------------------------------------------------------
// The handle.

namespace {

constexpr std::chrono::seconds kUnmapWait{5};
constexpr std::chrono::seconds kHandlerEnd{3};

// Polls rather than racing join() against a timer: the caller's executor may run
// several handlers at once, which a race of two waits on it does not allow.
asio::awaitable<bool> tasks_ended(const TaskSet& tasks, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto until = std::chrono::steady_clock::now() + limit;
  while (tasks.size() > 0) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> unmap_then_signal(std::shared_ptr<internal::EndpointCore> core,
                                        std::shared_ptr<std::promise<void>> done) {
  co_await core->stop_port_mapping();
  done->set_value();
}

}  // namespace

struct Endpoint::Owner {
  std::shared_ptr<internal::EndpointCore> core;
  ~Owner() {
    // Dropped without close(): the mapping still goes, so that the router does not keep
    // forwarding the port to a program that no longer listens. Bounded; not possible
    // from the I/O thread itself.
    if (!core->on_io_thread() && !core->stopped()) {
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      bool posted = core->post([c = core, done] {
        c->spawn_task(unmap_then_signal(c, done), "снятие проброса порта");
      });
      if (posted) (void)finished.wait_for(kUnmapWait);
    }
    core->shutdown(false);
  }
};

Endpoint::Endpoint(std::shared_ptr<Owner> o) : owner_(std::move(o)) {}

internal::EndpointCore& Endpoint::core() const { return *owner_->core; }

asio::awaitable<Result<Endpoint>> Endpoint::bind(EndpointConfig config) {
  auto core = std::make_shared<internal::EndpointCore>(std::move(config));
  if (auto ok = core->start(); !ok) co_return fail(ok.error());
  auto owner = std::make_shared<Owner>();
  owner->core = std::move(core);
  co_return Endpoint(std::move(owner));
}

NodeId Endpoint::node_id() const { return core().id(); }

NodeAddr Endpoint::node_addr() const { return core().own_addr(); }

std::string Endpoint::describe() const {
  const auto& cfg = core().config();
  std::string relay = cfg.relay_urls.empty() ? "нет" : cfg.relay_urls.front();
  std::string dns = cfg.discovery.dns_url ? *cfg.discovery.dns_url : "нет";
  return fmt::format("{}, relay {}, поиск: DNS {}, DHT {}", core().id().to_hex(), relay, dns,
                     cfg.discovery.dht ? "да" : "нет");
}

std::vector<RelayStatus> Endpoint::relay_report() const { return core().relay_report(); }

void Endpoint::network_changed() {
  auto core = owner_->core;
  core->post([core] { core->on_network_change(true); });
}

void Endpoint::test_block_direct(bool block) { core().set_block_direct(block); }

void Endpoint::set_admission(AdmissionCheck known) { core().set_admission(std::move(known)); }

void Endpoint::test_stall_io(std::chrono::milliseconds d) {
  core().post([d] { std::this_thread::sleep_for(d); });
}

asio::awaitable<bool> Endpoint::wait_online(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (core().stopped()) co_return false;
    if (core().config().relay_urls.empty() ? !core().local_addrs().empty() : core().home_relay_connected()) {
      co_return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    timer.expires_at(std::min(deadline, now + std::chrono::milliseconds(50)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<Connection>> Endpoint::connect(NodeAddr addr, std::string alpn) {
  auto core = owner_->core;
  return internal::io_call<Connection>(
      core, [core, addr = std::move(addr), alpn = std::move(alpn)](
                internal::IoOpPtr<Connection> op) mutable {
        core->connect(std::move(addr), std::move(alpn), std::move(op));
      });
}

void Endpoint::add_node_addr(const NodeAddr& addr) {
  for (auto it = addr.direct.rbegin(); it != addr.direct.rend(); ++it) core().book().add(addr.id, *it);
}

std::vector<SocketAddr> Endpoint::known_addrs(const NodeId& id) const { return core().book().get(id); }

namespace {

asio::awaitable<Result<std::size_t>> count_connections(std::shared_ptr<internal::EndpointCore> core) {
  return internal::io_call<std::size_t>(core, [core](internal::IoOpPtr<std::size_t> op) {
    op->complete(core->test_connection_count());
  });
}

}  // namespace

asio::awaitable<std::size_t> Endpoint::test_connection_count() const {
  auto r = co_await count_connections(owner_->core);
  co_return r ? *r : 0;
}

asio::awaitable<void> Endpoint::close() {
  auto core = owner_->core;
  auto router = core->router_for_shutdown();
  if (router) router->shutdown_all();
  co_await core->stop_port_mapping();
  core->shutdown(true);
  if (!router) co_return;
  // Every connection is closed now, so the handlers' tasks end; those that do not within
  // the bound are cancelled and given the bound again.
  if (!co_await tasks_ended(*router->tasks, kHandlerEnd)) {
    router->tasks->cancel_all();
    (void)co_await tasks_ended(*router->tasks, kHandlerEnd);
  }
}

}  // namespace korvel::p2p
