// The endpoint core: I/O thread, sockets, routing of packets to connections, connect
// attempts, the address book, and the Endpoint handle.
#include "platform/p2p/endpoint.h"

#include <openssl/ssl.h>
#include <sodium.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include <asio/steady_timer.hpp>

#include "base/fs.h"
#include "base/logging.h"
#include "base/runtime.h"
#include "platform/p2p/dht.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/dns_txt.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/netmon.h"
#include "platform/p2p/path.h"
#include "platform/p2p/relay_client.h"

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

constexpr std::string_view kLogOrigin = "korvel_p2p::endpoint";
constexpr auto kStagger = std::chrono::milliseconds(250);
constexpr std::size_t kMaxCandidates = 8;
constexpr std::size_t kSendBuffer = 96 << 10;
constexpr std::size_t kResetsPerSecond = 32;
// Short packets of no known connection id looked up as resets: each costs a pass over
// the connections.
constexpr std::size_t kResetChecksPerSecond = 256;
constexpr std::size_t kMaxExtraRelays = 4;  // relays of peers beyond the configured ones
constexpr std::size_t kMaxObserved = 4;
constexpr std::chrono::seconds kTaskUnwind{3};  // for cancelled tasks at shutdown
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// A failed publish is tried again after this, doubling, but never later than half the TTL.
constexpr std::chrono::seconds kPublishRetry{5};
constexpr std::chrono::seconds kPublishRetryMax{300};
// Changes that come in a burst (addresses, mapping, relay echo) make one publish.
constexpr auto kPublishSettle = std::chrono::milliseconds(200);

std::optional<std::string> setting(const char* env, const char* build) {
  if (const char* v = std::getenv(env)) {
    if (*v == '\0') return std::nullopt;
    return std::string(v);
  }
  if (*build == '\0') return std::nullopt;
  return std::string(build);
}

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

namespace internal {
namespace {

// Publishes the node's record at start, before half its TTL has passed, and after a change
// (woken through `wake`). Keeps only a weak reference, so the endpoint can go away.
asio::awaitable<void> publish_loop(std::weak_ptr<EndpointCore> weak, std::shared_ptr<DiscoveryClient> client,
                                   std::shared_ptr<Notify> wake, SecretKey key, std::chrono::seconds ttl) {
  const MonoDuration half = std::chrono::duration_cast<MonoDuration>(ttl) / 2;
  MonoDuration retry = kPublishRetry;
  for (;;) {
    NodeAddr addr;
    {
      auto core = weak.lock();
      if (!core || core->stopped()) co_return;
      addr = core->own_addr();
    }
    Status published = co_await client->publish(key, std::move(addr));
    MonoDuration wait = half;
    if (published) {
      retry = kPublishRetry;
      lib_log(LogLevel::kDebug, kLogOrigin, "адрес опубликован", {{"url", client->base_url()}});
    } else {
      lib_log(LogLevel::kInfo, kLogOrigin, "адрес не опубликован",
              {{"url", client->base_url()}, {"error", published.error().long_text()}});
      wait = std::min(wait, retry);
      retry = std::min<MonoDuration>(retry * 2, kPublishRetryMax);
    }
    Status woken = co_await wake->wait_for(wait);
    if (woken) co_await sleep_for(kPublishSettle);
  }
}

// What a network change must alter to matter here: the local addresses and the gateway.
std::string network_fingerprint() {
  std::string out;
  for (const auto& a : local_addresses()) out += a.to_string() + " ";
  if (auto gw = default_gateway_v4()) out += "via " + gw->to_string();
  return out;
}

// Holds the job: while it waits for the answer, no attempt may be keeping it.
asio::awaitable<void> lookup_task(std::weak_ptr<EndpointCore> weak, std::shared_ptr<DiscoveryClient> client,
                                  std::shared_ptr<ConnectJob> job) {
  Result<AddressRecord> r = co_await client->lookup(job->target);
  if (auto core = weak.lock()) core->on_lookup(job, std::move(r));
}

}  // namespace
}  // namespace internal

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

void AddressBook::set_relay(const NodeId& id, const std::string& url) {
  std::lock_guard lock(mu_);
  if (relays_.size() >= kNodes && !relays_.count(id)) relays_.erase(relays_.begin());
  relays_[id] = url;
}

std::optional<std::string> AddressBook::relay(const NodeId& id) const {
  std::lock_guard lock(mu_);
  auto it = relays_.find(id);
  if (it == relays_.end()) return std::nullopt;
  return it->second;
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

namespace {

// Where a connection comes from, for the caps per source: one IPv4 address, one IPv6 /64
// or one relay (through which the peer's address is not seen).
std::string source_of(const Route& r) {
  if (r.is_relay()) return "relay " + r.relay_url;
  asio::ip::address a = r.addr.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  const auto b = a.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), 8);
}

}  // namespace

void EndpointCore::set_admission(Endpoint::AdmissionCheck known) {
  auto check = known ? std::make_shared<const Endpoint::AdmissionCheck>(std::move(known)) : nullptr;
  std::lock_guard lock(admission_mu_);
  admission_ = std::move(check);
}

bool EndpointCore::admit(Conn& c) {
  std::shared_ptr<const Endpoint::AdmissionCheck> check;
  {
    std::lock_guard lock(admission_mu_);
    check = admission_;
  }
  if (check && (*check)(c.status()->remote_id)) return true;
  const std::string source = source_of(c.origin());
  std::size_t all = 0, same = 0;
  for (const auto& [serial, o] : conns_) {
    if (o.get() == &c || !o->unknown || o->state() != Conn::State::kOpen) continue;
    ++all;
    if (source_of(o->origin()) == source) ++same;
  }
  if (all >= cfg_.limits.max_unknown_connections || same >= cfg_.limits.max_unknown_per_source) return false;
  c.unknown = true;
  return true;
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
  std::span<const uint8_t> bytes(data, len);
  if (relay::is_side_packet(bytes)) {
    SocketAddr src;
    if (from_len > src.capacity()) return;
    std::memcpy(src.data(), from, from_len);
    src.resize(from_len);
    if (auto echo = relay::parse_echo_answer(bytes)) {
      paths_->on_echo_answer(sock, *echo);
    } else if (!block_direct()) {
      paths_->on_udp_sealed(sock, src, bytes);
    }
    return;
  }
  if (block_direct()) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // other versions and garbage are not answered

  auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids_.end()) {
    it->second->on_packet(data, len);
    return;
  }
  if (!(data[0] & 0x80)) {
    // A reset carries no connection id of ours, only the token the peer gave us.
    if (Conn* c = reset_target(data, len)) {
      c->on_packet(data, len);
      return;
    }
    maybe_send_reset(sock, from, from_len, len, vc);
    return;
  }
  // A new connection: only once a router runs, and within the limit.
  if (!router_ || conns_.size() >= cfg_.limits.max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  ngtcp2_cid odcid;
  if (!validate_address(sock, from, from_len, hd, odcid)) return;
  Route origin;
  origin.sock = &sock;
  std::memcpy(origin.addr.data(), from, from_len);
  origin.addr.resize(from_len);
  accept_new(std::move(origin), hd, data, len, &odcid);
}

bool EndpointCore::validate_address(UdpSocket& sock, const sockaddr* from, socklen_t from_len,
                                    const ngtcp2_pkt_hd& hd, ngtcp2_cid& odcid) {
  // Only Initial packets start a connection (0-RTT is not offered).
  if (hd.type != NGTCP2_PKT_INITIAL) return false;
  ngtcp2_tstamp now = now_ns();
  if (hd.token.len == 0) {
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_ssize tlen = ngtcp2_crypto_generate_retry_token(token, token_secret_.data(), token_secret_.size(),
                                                           hd.version, from, from_len, &scid, &hd.dcid, now);
    if (tlen < 0) return false;
    uint8_t pkt[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(pkt, sizeof pkt, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                               static_cast<std::size_t>(tlen));
    if (n > 0) sock.send(from, from_len, pkt, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    return false;
  }
  // A token that is not ours, too old or for another address starts nothing; a client
  // that lost ours begins anew.
  if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return false;
  return ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(),
                                          token_secret_.size(), hd.version, from, from_len, &hd.dcid,
                                          kRetryTokenLife, now) == 0;
}

void EndpointCore::accept_new(Route origin, const ngtcp2_pkt_hd& hd, const uint8_t* data, std::size_t len,
                              const ngtcp2_cid* odcid) {
  // A source that keeps handshakes open without ending them holds only its own share.
  const std::string source = source_of(origin);
  std::size_t pending = 0;
  for (const auto& [s, c] : conns_) {
    if (c->is_server() && c->state() == Conn::State::kHandshake && source_of(c->origin()) == source) ++pending;
  }
  if (pending >= cfg_.limits.max_handshakes_per_source) return;
  uint64_t serial = next_serial_++;
  auto c = std::make_unique<Conn>(*this, serial, true, std::move(origin));
  if (!c->init_server(hd, odcid)) return;
  Conn* raw = c.get();
  conns_.emplace(serial, std::move(c));
  raw->on_packet(data, len);
}

void EndpointCore::on_relay_packet(RelayClient& r, const NodeId& src, std::span<const uint8_t> data) {
  if (stopping_) return;
  if (relay::is_side_packet(data)) {
    paths_->on_relay_sealed(r, src, data);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids_.end()) {
    it->second->on_packet(data.data(), data.size());
    return;
  }
  // No stateless resets through a relay: the relay could not be told apart from the peer.
  if (!(data[0] & 0x80) || !router_ || conns_.size() >= cfg_.limits.max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  Route origin;
  origin.relay_url = r.url();
  origin.relay_peer = src;
  accept_new(std::move(origin), hd, data.data(), data.size());
}

void EndpointCore::on_relay_peer_gone(RelayClient& r, const NodeId& id) {
  // Attempts that can only go through this relay fail now rather than at the timeout.
  std::vector<Conn*> hit;
  for (auto& [serial, c] : conns_) {
    if (c->state() == Conn::State::kHandshake && c->job && c->origin().is_relay() &&
        c->origin().relay_url == r.url() && c->origin().relay_peer == id) {
      hit.push_back(c.get());
    }
  }
  for (Conn* c : hit) c->fail_attempt(Error(ErrorKind::kNotFound, "узла нет на relay"));
}

void EndpointCore::on_relay_state(RelayClient& r) {
  {
    std::lock_guard lock(status_mu_);
    for (auto& s : report_) {
      if (s.url == r.url()) s.connected = r.connected();
    }
  }
  lib_log(LogLevel::kInfo, kLogOrigin, r.connected() ? "relay на связи" : "relay без связи", {{"url", r.url()}});
  if (r.connected() && paths_) paths_->on_relay_connected(r);
}

std::vector<RelayStatus> EndpointCore::relay_report() const {
  std::lock_guard lock(status_mu_);
  return report_;
}

bool EndpointCore::home_relay_connected() const {
  std::lock_guard lock(status_mu_);
  for (const auto& s : report_) {
    if (home_relay_ && s.url == *home_relay_) return s.connected;
  }
  return false;
}

RelayClient* EndpointCore::relay_for(const std::string& url, bool create) {
  auto it = relays_.find(url);
  if (it != relays_.end()) return it->second.get();
  if (!create || stopping_ || relays_.size() >= cfg_.relay_urls.size() + kMaxExtraRelays) return nullptr;
  if (!relay::parse_relay_url(url)) return nullptr;
  auto r = std::make_shared<RelayClient>(*this, url);
  RelayClient* raw = r.get();
  relays_.emplace(url, std::move(r));
  raw->start();
  return raw;
}

void EndpointCore::start_services() {
  std::weak_ptr<EndpointCore> weak = weak_from_this();
  auto ex = ioc_.get_executor();
  if (cfg_.watch_network) {
    network_seen_ = network_fingerprint();
    auto mon = NetworkMonitor::start(ex, [weak] {
      if (auto core = weak.lock()) core->on_network_change(false);
    });
    if (mon) {
      netmon_ = std::move(*mon);
      iface_watch_.store(netmon_.get(), std::memory_order_release);
    } else {
      lib_log(LogLevel::kWarn, kLogOrigin, "изменения сети не отслеживаются", {{"error", mon.error().long_text()}});
    }
  }
  if (cfg_.port_mapping) {
    auto v4 = std::find_if(bound_.begin(), bound_.end(), [](const SocketAddr& b) { return b.address().is_v4(); });
    if (v4 != bound_.end()) {
      PortMapConfig pm = cfg_.port_map;
      pm.internal_port = v4->port();
      auto mapper = PortMapper::create(ex, std::move(pm));
      mapper->on_change([weak](const std::optional<PortMapping>& m) {
        auto core = weak.lock();
        if (!core) return;
        core->post([weak, m] {
          if (auto c = weak.lock()) c->on_port_mapping(m);
        });
      });
      mapper->start();
      std::lock_guard lock(status_mu_);
      portmap_ = std::move(mapper);
    }
  }
  std::optional<std::string> dns_zone = default_discovery_dns_zone(cfg_.discovery.dns_url);
  if (cfg_.discovery.dns_url || dns_zone || cfg_.discovery.dht) {
    DiscoveryClientOptions o;
    o.timeout = cfg_.discovery.lookup_timeout;
    o.ttl = cfg_.discovery.record_ttl;
    if (!cfg_.test_relay_ca_file.empty()) o.extra_ca_file = cfg_.test_relay_ca_file;
    o.dns_zone = std::move(dns_zone);
    o.dns_servers = default_dns_servers();
    if (cfg_.discovery.dht) o.dht = start_discovery_dht(ex);
    auto client = DiscoveryClient::create(cfg_.discovery.dns_url.value_or(""), std::move(o));
    if (!client) {
      // Like a bad relay address: the endpoint runs, the link reports the setting.
      lib_log(LogLevel::kWarn, kLogOrigin, "адрес сервера поиска неверен",
              {{"url", *cfg_.discovery.dns_url}, {"error", client.error().long_text()}});
    } else {
      discovery_ = std::move(*client);
      tasks_->spawn(ex, publish_loop(weak, discovery_, republish_, cfg_.secret_key, cfg_.discovery.record_ttl),
                    "поиск: публикация адреса");
    }
  }
}

void EndpointCore::on_port_mapping(const std::optional<PortMapping>& m) {
  if (stopping_) return;
  std::optional<SocketAddr> ext;
  if (m && !m->external.address().is_unspecified() && m->external.port() != 0) ext = m->external;
  {
    std::lock_guard lock(status_mu_);
    if (mapped_ == ext) return;
    mapped_ = ext;
  }
  lib_log(LogLevel::kInfo, kLogOrigin, ext ? "порт проброшен" : "проброса порта нет",
          {{"addr", ext ? socket_addr_text(*ext) : std::string("-")},
           {"protocol", m ? port_map_protocol_name(m->protocol) : "-"}});
  republish_->notify_one();
  if (paths_) paths_->refresh();  // peers learn the new candidate
}

void EndpointCore::on_network_change(bool forced) {
  if (stopping_) return;
  std::string seen = network_fingerprint();
  if (!forced && seen == network_seen_) return;
  network_seen_ = std::move(seen);
  lib_log(LogLevel::kInfo, kLogOrigin, "сеть изменилась", {{"addrs", network_seen_}});
  reconnect_relays();
  {
    std::lock_guard lock(status_mu_);
    if (portmap_) portmap_->refresh();
  }
  republish_->notify_one();
}

void EndpointCore::spawn_task(asio::awaitable<void> task, std::string name) {
  tasks_->spawn(ioc_.get_executor(), std::move(task), std::move(name));
}

asio::awaitable<void> EndpointCore::stop_port_mapping() {
  std::shared_ptr<PortMapper> mapper;
  {
    std::lock_guard lock(status_mu_);
    mapper = portmap_;
  }
  if (mapper) co_await mapper->stop();
}

void EndpointCore::reconnect_relays() {
  for (auto& [url, r] : relays_) r->reconnect(true);
  if (paths_) paths_->refresh();
}

void EndpointCore::conn_finished(Conn& c) {
  if (paths_) paths_->detach(c);
}

UdpSocket* EndpointCore::socket_for(const SocketAddr& a) const {
  for (const auto& s : sockets_) {
    if (s->is_v6() == a.address().is_v6()) return s.get();
  }
  return nullptr;
}

void EndpointCore::send_route(const Route& r, const uint8_t* data, std::size_t len, std::size_t seg) {
  if (r.is_relay()) {
    RelayClient* relay = relay_for(r.relay_url, false);
    if (!relay) return;
    for (std::size_t off = 0; off < len; off += seg) {
      relay->send_packet(r.relay_peer, std::span<const uint8_t>(data + off, std::min(seg, len - off)));
    }
    return;
  }
  if (!r.sock || block_direct()) return;
  r.sock->send(reinterpret_cast<const sockaddr*>(r.addr.data()), static_cast<socklen_t>(r.addr.size()), data, len,
               seg);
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

Conn* EndpointCore::reset_target(const uint8_t* data, std::size_t len) {
  if (len < NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1) return nullptr;
  const ngtcp2_tstamp now = now_ns();
  if (now - check_window_start_ > NGTCP2_SECONDS) {
    check_window_start_ = now;
    checks_in_window_ = 0;
  }
  if (++checks_in_window_ > kResetChecksPerSecond) return nullptr;
  const uint8_t* token = data + len - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (auto& [serial, c] : conns_) {
    if (c->state() == Conn::State::kOpen && c->has_reset_token(token)) return c.get();
  }
  return nullptr;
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
  job->relay_url = addr.relay_url ? addr.relay_url : book_.relay(addr.id);
  for (const auto& a : addr.direct) add_direct_candidate(*job, a, kMaxCandidates);
  for (const auto& a : book_.get(addr.id)) add_direct_candidate(*job, a, kMaxCandidates);
  if (job->relay_url && !add_relay_candidate(*job, *job->relay_url, job->next, kMaxCandidates)) {
    job->relay_url.reset();
  }
  job->lookup_wanted = discovery_ && addr.direct.empty() && !addr.relay_url;
  if (job->candidates.empty() && !job->lookup_wanted) {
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

bool EndpointCore::add_direct_candidate(ConnectJob& job, const SocketAddr& a, std::size_t cap) {
  if (job.candidates.size() >= cap) return false;
  for (const auto& c : job.candidates) {
    if (!c.is_relay() && c.addr == a) return false;
  }
  UdpSocket* s = socket_for(a);
  if (!s) return false;
  Route r;
  r.sock = s;
  r.addr = a;
  job.candidates.push_back(std::move(r));
  return true;
}

bool EndpointCore::add_relay_candidate(ConnectJob& job, const std::string& url, std::size_t from, std::size_t cap) {
  for (const auto& c : job.candidates) {
    if (c.is_relay() && c.relay_url == url) return true;
  }
  if (!relay::parse_relay_url(url) || !relay_for(url, true)) return false;
  // Second among the new ones: a direct address that works answers within the stagger;
  // the relay is the way that works behind any NAT.
  Route r;
  r.relay_url = url;
  r.relay_peer = job.target;
  std::size_t at = std::min(from + 1, job.candidates.size());
  job.candidates.insert(job.candidates.begin() + static_cast<std::ptrdiff_t>(at), std::move(r));
  if (job.candidates.size() > cap) job.candidates.pop_back();
  return true;
}

void EndpointCore::note_failure(ConnectJob& job, Error e, int rank) {
  if (rank > job.error_rank) {
    job.error = std::move(e);
    job.error_rank = rank;
  }
}

void EndpointCore::start_lookup(const std::shared_ptr<ConnectJob>& job) {
  job->lookup_started = true;
  job->lookup_pending = true;
  tasks_->spawn(ioc_.get_executor(), lookup_task(weak_from_this(), discovery_, job), "поиск узла");
}

void EndpointCore::on_lookup(const std::shared_ptr<ConnectJob>& job, Result<AddressRecord> r) {
  job->lookup_pending = false;
  if (job->done || stopping_) return;
  if (r) {
    lib_log(LogLevel::kDebug, kLogOrigin, "узел найден в поиске",
            {{"id", job->target.short_hex()}, {"addr", fmt::format("{}", r->addr)}});
    std::size_t from = job->candidates.size();
    for (const auto& a : r->addr.direct) add_direct_candidate(*job, a, job->next + kMaxCandidates);
    if (r->addr.relay_url && !job->relay_url &&
        add_relay_candidate(*job, *r->addr.relay_url, from, job->next + kMaxCandidates)) {
      job->relay_url = r->addr.relay_url;
    }
  } else {
    // A forged or stale record says more than silence or a node the service does not know.
    const Error& e = r.error();
    int rank = e.is(ErrorKind::kCrypto) || e.is(ErrorKind::kDenied) || e.is(ErrorKind::kInvalid) ? 3
               : e.is(ErrorKind::kTimeout)                                                       ? 0
                                                                                                 : 1;
    note_failure(*job, std::move(r).error(), rank);
  }
  if (job->has_more()) {
    start_attempt(job);
  } else if (job->attempts.empty()) {
    end_job(job, std::unexpected(job->error ? *job->error : Error(ErrorKind::kNotFound, "нет адресов узла")));
  }
}

void EndpointCore::start_attempt(const std::shared_ptr<ConnectJob>& job) {
  if (job->done || stopping_) return;
  if (job->next >= job->candidates.size() && job->lookup_wanted && !job->lookup_started) start_lookup(job);
  while (job->next < job->candidates.size()) {
    Route to = job->candidates[job->next++];
    uint64_t serial = next_serial_++;
    auto c = std::make_unique<Conn>(*this, serial, false, std::move(to));
    c->relay_hint = job->relay_url;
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
  if (job->has_more()) {
    if (!job->stagger) job->stagger = std::make_unique<asio::steady_timer>(ioc_);
    job->stagger->expires_after(kStagger);
    std::weak_ptr<ConnectJob> weak = job;
    job->stagger->async_wait([this, weak](asio::error_code ec) {
      if (ec) return;
      if (auto j = weak.lock()) start_attempt(j);
    });
  } else if (job->attempts.empty() && !job->lookup_pending) {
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
  note_failure(*job, std::move(*error), rank);
  if (job->attempts.empty()) {
    if (job->has_more() && !stopping_) {
      start_attempt(job);
    } else if (!job->lookup_pending) {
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
