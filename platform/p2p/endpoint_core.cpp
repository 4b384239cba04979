// The endpoint core: its start (TLS identity, sockets on a stable port, relays, services)
// and shutdown, the I/O thread, its own addresses and its table of connections.
#include <openssl/ssl.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/logging.h"
#include "base/runtime.h"
#include "platform/p2p/connection_internal.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/handles_internal.h"
#include "platform/p2p/netmon.h"
#include "platform/p2p/path.h"
#include "platform/p2p/relay_client.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/tls_internal.h"
#include "platform/p2p/udp_internal.h"

namespace korvel::p2p::internal {

namespace {

constexpr std::string_view kLogOrigin = "korvel_p2p::endpoint";
constexpr std::size_t kSendBuffer = 96 << 10;
constexpr std::size_t kMaxObserved = 4;
constexpr std::chrono::seconds kTaskUnwind{3};  // for cancelled tasks at shutdown

// The port of the last run, from the stable-port file; nothing when there is no file.
// A file that does not hold a port is moved aside (the next write would destroy it).
std::optional<uint16_t> read_last_port(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.empty() || !std::filesystem::exists(file, ec)) return std::nullopt;
  auto text = read_file(file, 64);
  if (text) {
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) t.remove_suffix(1);
    unsigned value = 0;
    auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (err == std::errc() && end == t.data() + t.size() && value >= 1 && value <= 65535) {
      return static_cast<uint16_t>(value);
    }
  }
  auto moved = move_aside(file, "broken");
  lib_log(LogLevel::kWarn, kLogOrigin, "файл порта UDP не разобран",
          {{"file", file.string()}, {"moved", moved ? moved->string() : moved.error().long_text()}});
  return std::nullopt;
}

}  // namespace

EndpointCore::EndpointCore(EndpointConfig cfg)
    : cfg_(std::move(cfg)),
      id_(cfg_.secret_key.public_key()),
      republish_(std::make_shared<Notify>()),
      tasks_(std::make_unique<TaskSet>()) {
  sendbuf_.resize(kSendBuffer);
}

EndpointCore::~EndpointCore() {
  shutdown(false);
  relay_io_.join(std::chrono::milliseconds(0));  // before the relay clients go
}

Status EndpointCore::start() {
  auto tls = TlsIdentity::create(cfg_.secret_key, cfg_.test_impersonate);
  if (!tls) return fail(tls.error());
  tls_ = std::move(*tls);
  // The reset secret follows from the node key, so a restarted node can still end the
  // connections its earlier run left behind.
  crypto_generichash(reset_secret_.data(), reset_secret_.size(),
                     reinterpret_cast<const uint8_t*>("korvel p2p stateless reset"), 26,
                     cfg_.secret_key.seed().data(), cfg_.secret_key.seed().size());
  randombytes_buf(token_secret_.data(), token_secret_.size());

  std::vector<SocketAddr> binds = cfg_.bind_addrs;
  if (binds.empty()) {
    binds = {SocketAddr(asio::ip::address_v4::any(), 0), SocketAddr(asio::ip::address_v6::any(), 0)};
  }
  // An address without a port takes the port of the last run, then the port its first
  // sibling got, so that both families share one port when they can.
  const std::optional<uint16_t> last_port = read_last_port(cfg_.port_file);
  uint16_t stable_port = 0;
  std::optional<Error> first_error;
  for (const auto& b : binds) {
    auto sock = std::make_unique<UdpSocket>(*this, ioc_);
    const uint16_t wanted = b.port() != 0 ? 0 : stable_port != 0 ? stable_port : last_port.value_or(0);
    Status ok;
    if (wanted != 0) {
      ok = sock->open(SocketAddr(b.address(), wanted));
      if (!ok) {
        lib_log(LogLevel::kInfo, kLogOrigin, "прежний UDP-порт занят, беру новый",
                {{"addr", socket_addr_text(SocketAddr(b.address(), wanted))}});
        sock = std::make_unique<UdpSocket>(*this, ioc_);
      }
    }
    if (wanted == 0 || !ok) ok = sock->open(b);
    if (!ok) {
      if (!first_error) first_error = ok.error();
      continue;
    }
    if (b.port() == 0 && stable_port == 0) stable_port = sock->local().port();
    bound_.push_back(sock->local());
    sockets_.push_back(std::move(sock));
  }
  if (sockets_.empty()) {
    return fail(first_error ? *first_error : Error(ErrorKind::kIo, "нет адресов для UDP"));
  }
  if (!cfg_.port_file.empty() && stable_port != 0 && last_port != stable_port) {
    if (auto st = write_file_atomic(cfg_.port_file, fmt::format("{}\n", stable_port), 0600); !st) {
      lib_log(LogLevel::kWarn, kLogOrigin, "UDP-порт не записан", {{"error", st.error().long_text()}});
    }
  }
  for (auto& s : sockets_) s->start_receive();
  block_direct_ = cfg_.test_block_direct;
  paths_ = std::make_unique<PathManager>(*this);

  relay_tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(relay_tls_->native_handle(), TLS1_2_VERSION);
  asio::error_code ec;
  if (!cfg_.test_relay_ca_file.empty()) {
    relay_tls_->load_verify_file(cfg_.test_relay_ca_file, ec);
    if (ec) {
      return fail(Error::make(ErrorKind::kCrypto, "сертификат relay «{}» не прочитан: {}",
                              cfg_.test_relay_ca_file, ec.message()));
    }
  }
  for (const auto& url : cfg_.relay_urls) {
    report_.push_back(RelayStatus{url, false});
    if (relays_.count(url)) continue;
    if (auto ok = relay::parse_relay_url(url); !ok) {
      // Listed as down; the link reports the bad address itself.
      lib_log(LogLevel::kWarn, kLogOrigin, "адрес relay неверен", {{"url", url}, {"error", ok.error().long_text()}});
      continue;
    }
    if (!home_relay_) home_relay_ = url;
    relays_.emplace(url, std::make_shared<RelayClient>(*this, url));
  }
  for (auto& [url, r] : relays_) r->start();
  start_services();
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
      for (auto& [url, r] : relays_) r->stop();
      if (paths_) paths_->stop();
      // A stopped watcher sees no more changes: its cache must not be trusted after.
      iface_watch_.store(nullptr, std::memory_order_release);
      if (netmon_) netmon_->stop();
      tasks_->cancel_all();
      std::shared_ptr<PortMapper> mapper;
      {
        std::lock_guard lock(status_mu_);
        mapper = std::move(portmap_);
      }
      mapper.reset();  // cancels its task; a graceful close removed the mapping first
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
  // The cancelled tasks unwind here too, before the context and what they use go.
  ioc_.restart();
  auto until = std::chrono::steady_clock::now() + kTaskUnwind;
  while ((tasks_->size() > 0 || (netmon_ && !netmon_->idle())) && std::chrono::steady_clock::now() < until) {
    if (ioc_.run_one_for(std::chrono::milliseconds(20)) == 0 && ioc_.stopped()) {
      // Nothing queued here: what a task waits for completes elsewhere and posts back.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ioc_.restart();
    }
  }
  ioc_.poll();
  // The relay clients were stopped on the I/O thread: their sessions end by themselves.
  relay_io_.join(std::chrono::duration_cast<std::chrono::milliseconds>(kTaskUnwind));
}

std::vector<SocketAddr> EndpointCore::local_addrs() const { return direct_candidates(bound_, interface_addrs()); }

std::vector<asio::ip::address> EndpointCore::interface_addrs() const {
  const NetworkMonitor* watch = iface_watch_.load(std::memory_order_acquire);
  if (!watch) return local_addresses();
  // The count before the read: a change during it makes the next call read again.
  const std::uint64_t seen = watch->events_seen();
  {
    std::lock_guard lock(iface_mu_);
    if (iface_addrs_ && iface_seen_ == seen) return *iface_addrs_;
  }
  std::vector<asio::ip::address> fresh = local_addresses();
  std::lock_guard lock(iface_mu_);
  iface_addrs_ = fresh;
  iface_seen_ = seen;
  return fresh;
}

std::vector<SocketAddr> EndpointCore::direct_addrs() const {
  std::vector<SocketAddr> out = observed_addrs();
  auto add = [&](const SocketAddr& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  {
    std::lock_guard lock(status_mu_);
    if (mapped_) add(*mapped_);
  }
  for (const auto& l : local_addrs()) add(l);
  return out;
}

NodeAddr EndpointCore::own_addr() const {
  NodeAddr a;
  a.id = id_;
  if (!cfg_.relay_urls.empty()) a.relay_url = cfg_.relay_urls.front();
  a.direct = direct_addrs();
  return a;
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

void EndpointCore::spawn_task(asio::awaitable<void> task, std::string name) {
  tasks_->spawn(ioc_.get_executor(), std::move(task), std::move(name));
}

void EndpointCore::conn_finished(Conn& c) {
  if (paths_) paths_->detach(c);
}

std::vector<SocketAddr> EndpointCore::observed_addrs() const {
  std::lock_guard lock(status_mu_);
  return observed_;
}

void EndpointCore::add_observed(const SocketAddr& a) {
  for (const auto& s : sockets_) {
    if (s->local() == a) return;
  }
  auto local = local_addrs();
  if (std::find(local.begin(), local.end(), a) != local.end()) return;
  {
    std::lock_guard lock(status_mu_);
    if (!observed_.empty() && observed_.front() == a) return;
    bool fresh = std::find(observed_.begin(), observed_.end(), a) == observed_.end();
    std::erase(observed_, a);
    observed_.insert(observed_.begin(), a);
    if (observed_.size() > kMaxObserved) observed_.resize(kMaxObserved);
    if (!fresh) return;
  }
  republish_->notify_one();
}

}  // namespace korvel::p2p::internal
