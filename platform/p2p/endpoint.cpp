// The endpoint core: I/O thread, sockets, routing of packets to connections, connect
// attempts, the address book, and the Endpoint handle.
#include "platform/p2p/endpoint.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include <asio/steady_timer.hpp>

#include "core/base/logging.h"
#include "platform/p2p/endpoint_internal.h"

#ifndef KORVEL_DEFAULT_RELAY_URL
#define KORVEL_DEFAULT_RELAY_URL "https://relay.korvel.app"
#endif
#ifndef KORVEL_DEFAULT_DISCOVERY_URL
#define KORVEL_DEFAULT_DISCOVERY_URL "https://dns.korvel.app"
#endif

namespace korvel::p2p {

namespace {

constexpr std::string_view kLogOrigin = "korvel_p2p::endpoint";
constexpr auto kStagger = std::chrono::milliseconds(250);
constexpr std::size_t kMaxCandidates = 8;
constexpr std::size_t kSendBuffer = 96 << 10;
constexpr std::size_t kResetsPerSecond = 32;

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

namespace internal {

Error closed_endpoint_error() { return Error(ErrorKind::kClosed, "конечная точка закрыта"); }
Error cancelled_op_error() { return Error(ErrorKind::kCancelled, "операция отменена"); }

// ---------------------------------------------------------------------------------------

void AddressBook::add(const NodeId& id, const SocketAddr& addr) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = map_.try_emplace(id);
  if (fresh) {
    order_.push_back(id);
    if (order_.size() > kNodes) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  auto& v = it->second;
  std::erase(v, addr);
  v.insert(v.begin(), addr);
  if (v.size() > kPerNode) v.resize(kPerNode);
}

std::vector<SocketAddr> AddressBook::get(const NodeId& id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? std::vector<SocketAddr>{} : it->second;
}

// ---------------------------------------------------------------------------------------

ConnHandle::~ConnHandle() {
  if (status->closed.load()) return;
  ep->post([ep = ep, serial = serial] {
    if (Conn* c = ep->find(serial)) c->close_app(0, {});
  });
}

StreamHandle::~StreamHandle() {
  conn->ep->post([conn = conn, id = id, send = is_send] {
    if (Conn* c = conn->ep->find(conn->serial)) c->stream_handle_gone(id, send);
  });
}

std::shared_ptr<EndpointCore> Access::core_ptr(const Endpoint& ep) {
  return ep.core().shared_from_this();
}

// ---------------------------------------------------------------------------------------

EndpointCore::EndpointCore(EndpointConfig cfg) : cfg_(std::move(cfg)), id_(cfg_.secret_key.public_key()) {
  sendbuf_.resize(kSendBuffer);
}

EndpointCore::~EndpointCore() { shutdown(false); }

Status EndpointCore::start() {
  auto tls = TlsIdentity::create(cfg_.secret_key, cfg_.test_impersonate);
  if (!tls) return fail(tls.error());
  tls_ = std::move(*tls);
  // The reset secret follows from the node key, so a restarted node can still end the
  // connections its earlier run left behind.
  crypto_generichash(reset_secret_.data(), reset_secret_.size(),
                     reinterpret_cast<const uint8_t*>("korvel p2p stateless reset"), 26,
                     cfg_.secret_key.seed().data(), cfg_.secret_key.seed().size());

  std::vector<SocketAddr> binds = cfg_.bind_addrs;
  if (binds.empty()) {
    binds = {SocketAddr(asio::ip::address_v4::any(), 0), SocketAddr(asio::ip::address_v6::any(), 0)};
  }
  std::optional<Error> first_error;
  for (const auto& b : binds) {
    auto sock = std::make_unique<UdpSocket>(*this, ioc_);
    if (auto ok = sock->open(b); !ok) {
      if (!first_error) first_error = ok.error();
      continue;
    }
    bound_.push_back(sock->local());
    sockets_.push_back(std::move(sock));
  }
  if (sockets_.empty()) {
    return fail(first_error ? *first_error : Error(ErrorKind::kIo, "нет адресов для UDP"));
  }
  for (auto& s : sockets_) s->start_receive();
  thread_ = std::thread([this] {
    asio::executor_work_guard<asio::io_context::executor_type> work(ioc_.get_executor());
    ioc_.run();
  });
  thread_id_ = thread_.get_id();
  lib_log(LogLevel::kInfo, kLogOrigin, "конечная точка запущена",
          {{"id", id_.short_hex()}, {"addrs", fmt::format("{}", bound_.size())}});
  return {};
}

bool EndpointCore::post(std::move_only_function<void()> fn) {
  std::lock_guard lock(post_mu_);
  if (post_closed_) return false;
  asio::post(ioc_, std::move(fn));
  return true;
}

void EndpointCore::shutdown(bool graceful) {
  {
    std::lock_guard lock(post_mu_);
    if (post_closed_) return;
    post_closed_ = true;
    stopped_flag_ = true;
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this, graceful] {
      stopping_ = true;
      std::vector<Conn*> all;
      for (auto& [serial, c] : conns_) all.push_back(c.get());
      for (Conn* c : all) {
        c->job = nullptr;
        if (graceful) c->close_app(0, {});
        c->drop(LocallyClosed{});
      }
      for (auto& s : sockets_) s->close();
      conns_.clear();
      ioc_.stop();
    });
  }
  if (on_io_thread()) {
    thread_.detach();
    return;
  }
  thread_.join();
  // Work posted before the stop runs here; it finds no connection and fails its waiter.
  ioc_.restart();
  ioc_.poll();
}

std::vector<SocketAddr> EndpointCore::local_addrs() const {
  std::vector<SocketAddr> out;
  bool wildcard4 = false, wildcard6 = false;
  uint16_t port4 = 0, port6 = 0;
  for (const auto& b : bound_) {
    if (b.address().is_unspecified()) {
      if (b.address().is_v4()) {
        wildcard4 = true;
        port4 = b.port();
      } else {
        wildcard6 = true;
        port6 = b.port();
      }
    } else {
      out.push_back(b);
    }
  }
  if (wildcard4 || wildcard6) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_addr->sa_family == AF_INET && wildcard4) {
          auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
          asio::ip::address_v4 a(ntohl(sa->sin_addr.s_addr));
          out.emplace_back(a, port4);
        } else if (i->ifa_addr->sa_family == AF_INET6 && wildcard6) {
          auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          asio::ip::address_v6 a(b);
          if (a.is_link_local()) continue;  // needs a scope, useless in a ticket
          out.emplace_back(a, port6);
        }
      }
      freeifaddrs(list);
    }
  }
  return out;
}

Conn* EndpointCore::find(uint64_t serial) {
  auto it = conns_.find(serial);
  return it == conns_.end() ? nullptr : it->second.get();
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, Conn* c) {
  cids_[std::string(reinterpret_cast<const char*>(cid.data), cid.datalen)] = c;
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) {
  auto it = cids_.find(std::string(reinterpret_cast<const char*>(cid.data), cid.datalen));
  if (it != cids_.end()) cids_.erase(it);
}

void EndpointCore::remove_conn_later(uint64_t serial) {
  asio::post(ioc_, [this, serial] { conns_.erase(serial); });
}

void EndpointCore::touch(Conn* c) {
  if (c->touched) return;
  c->touched = true;
  touched_.push_back(c->serial());
}

std::size_t EndpointCore::conns_of(const NodeId& id) const {
  std::size_t n = 0;
  for (const auto& [serial, c] : conns_) {
    if (c->state() == Conn::State::kOpen && c->status()->remote_id == id) ++n;
  }
  return n;
}

Status EndpointCore::set_router(std::shared_ptr<const RouterCore> r) {
  bool expected = false;
  if (!router_set_.compare_exchange_strong(expected, true)) {
    return fail(ErrorKind::kInvalid, "у конечной точки уже есть маршрутизатор");
  }
  {
    std::lock_guard lock(post_mu_);
    router_copy_ = r;
  }
  if (!post([this, r = std::move(r)]() mutable { router_ = std::move(r); })) {
    return fail(closed_endpoint_error());
  }
  return {};
}

std::shared_ptr<const RouterCore> EndpointCore::router_for_shutdown() const {
  std::lock_guard lock(post_mu_);
  return router_copy_;
}

std::shared_ptr<ConnHandle> EndpointCore::make_handle(Conn& c) {
  return std::make_shared<ConnHandle>(shared_from_this(), c.serial(), c.status());
}

void EndpointCore::on_datagram(UdpSocket& sock, const sockaddr* from, socklen_t from_len,
                               const uint8_t* data, std::size_t len) {
  if (stopping_) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // other versions and garbage are not answered
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(sock.local_sa());
  path.local.addrlen = sock.local_sa_len();
  path.remote.addr = const_cast<sockaddr*>(from);
  path.remote.addrlen = from_len;

  auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids_.end()) {
    it->second->on_packet(path, data, len);
    return;
  }
  if (!(data[0] & 0x80)) {
    maybe_send_reset(sock, from, from_len, len, vc);
    return;
  }
  // A new connection: only once a router runs, and within the limit.
  if (!router_ || conns_.size() >= cfg_.limits.max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  uint64_t serial = next_serial_++;
  auto c = std::make_unique<Conn>(*this, serial, true, sock, from, from_len);
  if (!c->init_server(hd)) return;
  Conn* raw = c.get();
  conns_.emplace(serial, std::move(c));
  raw->on_packet(path, data, len);
}

void EndpointCore::maybe_send_reset(UdpSocket& sock, const sockaddr* from, socklen_t from_len,
                                    std::size_t len, const ngtcp2_version_cid& vc) {
  // A reset must be shorter than what provoked it, so that two endpoints never loop.
  constexpr std::size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  if (len <= kMinReset + 1 || vc.dcidlen != kCidLen) return;
  ngtcp2_tstamp now = now_ns();
  if (now - reset_window_start_ > NGTCP2_SECONDS) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > kResetsPerSecond) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                   reset_secret_.size(), &cid) != 0) {
    return;
  }
  std::size_t randlen = std::min<std::size_t>(len - 1, 64) - NGTCP2_STATELESS_RESET_TOKENLEN - 1;
  uint8_t rnd[64];
  randombytes_buf(rnd, randlen);
  uint8_t out[128];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rnd, randlen);
  if (n > 0) sock.send(from, from_len, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::after_batch() {
  auto list = std::move(touched_);
  touched_.clear();
  for (uint64_t serial : list) {
    if (Conn* c = find(serial)) {
      c->touched = false;
      c->after_input();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Connect.

void EndpointCore::connect(NodeAddr addr, std::string alpn, IoOpPtr<Connection> op) {
  if (stopping_) {
    op->complete(std::unexpected(closed_endpoint_error()));
    return;
  }
  if (addr.id == id_) {
    op->complete(std::unexpected(Error(ErrorKind::kInvalid, "это адрес этого же узла")));
    return;
  }
  auto job = std::make_shared<ConnectJob>();
  job->target = addr.id;
  job->alpn = std::move(alpn);
  auto add = [&](const SocketAddr& a) {
    if (job->candidates.size() >= kMaxCandidates) return;
    if (std::find(job->candidates.begin(), job->candidates.end(), a) != job->candidates.end()) return;
    for (auto& s : sockets_) {
      if (s->is_v6() == a.address().is_v6()) {
        job->candidates.push_back(a);
        return;
      }
    }
  };
  for (const auto& a : addr.direct) add(a);
  for (const auto& a : book_.get(addr.id)) add(a);
  if (job->candidates.empty()) {
    op->complete(std::unexpected(
        Error::make(ErrorKind::kNotFound, "нет адресов узла {}", addr.id.short_hex())));
    return;
  }
  job->op = op;
  std::weak_ptr<ConnectJob> weak = job;
  op->on_cancel = [this, weak] {
    if (auto j = weak.lock()) {
      j->done = true;
      if (j->stagger) j->stagger->cancel();
      for (uint64_t serial : j->attempts) {
        if (Conn* c = find(serial)) {
          c->job = nullptr;
          c->close_app(0, {});
        }
      }
      j->attempts.clear();
    }
  };
  start_attempt(job);
}

void EndpointCore::start_attempt(const std::shared_ptr<ConnectJob>& job) {
  if (job->done || stopping_) return;
  while (job->next < job->candidates.size()) {
    SocketAddr to = job->candidates[job->next++];
    UdpSocket* sock = nullptr;
    for (auto& s : sockets_) {
      if (s->is_v6() == to.address().is_v6()) sock = s.get();
    }
    if (!sock) continue;
    uint64_t serial = next_serial_++;
    auto c = std::make_unique<Conn>(*this, serial, false, *sock,
                                    reinterpret_cast<const sockaddr*>(to.data()),
                                    static_cast<socklen_t>(to.size()));
    if (auto ok = c->init_client(job->target, job->alpn); !ok) {
      if (job->error_rank < 0) {
        job->error = ok.error();
        job->error_rank = 0;
      }
      continue;
    }
    Conn* raw = c.get();
    raw->job = job;
    conns_.emplace(serial, std::move(c));
    job->attempts.push_back(serial);
    raw->write();
    break;
  }
  if (job->done) return;
  if (job->next < job->candidates.size()) {
    if (!job->stagger) job->stagger = std::make_unique<asio::steady_timer>(ioc_);
    job->stagger->expires_after(kStagger);
    std::weak_ptr<ConnectJob> weak = job;
    job->stagger->async_wait([this, weak](asio::error_code ec) {
      if (ec) return;
      if (auto j = weak.lock()) start_attempt(j);
    });
  } else if (job->attempts.empty()) {
    end_job(job, std::unexpected(job->error ? *job->error
                                            : Error(ErrorKind::kNotFound, "нет адресов узла")));
  }
}

void EndpointCore::on_attempt_done(Conn& c, std::optional<Error> error) {
  std::shared_ptr<ConnectJob> job = std::move(c.job);
  c.job = nullptr;
  if (!job || job->done) return;
  std::erase(job->attempts, c.serial());
  if (!error) {
    end_job(job, Access::connection(make_handle(c)));
    return;
  }
  // The most telling failure wins: a wrong key, then anything the node itself said, then
  // silence.
  int rank = 1;
  if (error->is(ErrorKind::kCrypto)) {
    rank = 3;
  } else if (error->is(ErrorKind::kTimeout)) {
    rank = 0;
  } else if (c.reason() && !std::holds_alternative<LocallyClosed>(*c.reason())) {
    rank = 2;
  }
  if (rank > job->error_rank) {
    job->error = std::move(*error);
    job->error_rank = rank;
  }
  if (job->attempts.empty()) {
    if (job->next < job->candidates.size() && !stopping_) {
      start_attempt(job);
    } else {
      end_job(job, std::unexpected(*job->error));
    }
  }
}

void EndpointCore::end_job(const std::shared_ptr<ConnectJob>& job, Result<Connection> r) {
  if (job->done) return;
  job->done = true;
  if (job->stagger) job->stagger->cancel();
  for (uint64_t serial : job->attempts) {
    if (Conn* c = find(serial)) {
      c->job = nullptr;
      c->close_app(0, {});
    }
  }
  job->attempts.clear();
  auto op = std::move(job->op);
  if (op) op->complete(std::move(r));
}

}  // namespace internal

// ---------------------------------------------------------------------------------------
// The handle.

struct Endpoint::Owner {
  std::shared_ptr<internal::EndpointCore> core;
  ~Owner() { core->shutdown(false); }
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

NodeAddr Endpoint::node_addr() const {
  NodeAddr a;
  a.id = core().id();
  if (!core().config().relay_urls.empty()) a.relay_url = core().config().relay_urls.front();
  a.direct = core().local_addrs();
  return a;
}

std::string Endpoint::describe() const {
  const auto& cfg = core().config();
  std::string relay = cfg.relay_urls.empty() ? "нет" : cfg.relay_urls.front();
  std::string dns = cfg.discovery.dns_url ? *cfg.discovery.dns_url : "нет";
  return fmt::format("{}, relay {}, поиск: DNS {}, DHT {}", core().id().to_hex(), relay, dns,
                     cfg.discovery.dht ? "да" : "нет");
}

std::vector<RelayStatus> Endpoint::relay_report() const { return {}; }

asio::awaitable<bool> Endpoint::wait_online(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (core().stopped()) co_return false;
    if (core().config().relay_urls.empty() && !core().local_addrs().empty()) co_return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    timer.expires_at(std::min(deadline, now + std::chrono::milliseconds(250)));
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
  if (auto router = core->router_for_shutdown()) router->shutdown_all();
  core->shutdown(true);
  co_return;
}

}  // namespace korvel::p2p
