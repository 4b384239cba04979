#include "platform/p2p/relay_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>

#include "base/logging.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "platform/p2p/connection_internal.h"
#include "platform/p2p/endpoint_internal.h"

namespace korvel::p2p::internal {

namespace {

constexpr std::string_view kLogOrigin = "korvel_p2p::relay";
constexpr auto kFirstPause = std::chrono::milliseconds(500);
constexpr auto kMaxPause = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(45);
constexpr std::size_t kQueueBytes = 8 << 20;  // backlogged from 2 MiB on
// Received bytes handed to the I/O thread and not yet taken: about two full reads.
constexpr std::size_t kInboxBytes = 512 << 10;
constexpr std::size_t kSpareBatches = 4;

using relay::FrameType;

// The host as an address, when the URL names one: then no lookup, and the certificate is
// checked for the address rather than a name.
std::optional<asio::ip::address> host_address(const std::string& host) {
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return literal;
}

Error relay_error(const std::string& url, Error e) {
  return e.wrap(fmt::format("relay {}", url));
}

}  // namespace

// Relay thread only.
struct RelayClient::Session {
  Session(asio::io_context& ioc, asio::ssl::context& ctx)
      : stream(ioc, ctx), watchdog(ioc.get_executor(), stream.next_layer()), keep_alive(ioc) {}
  relay::TlsStream stream;
  relay::Watchdog watchdog;
  relay::FrameReader reader;
  asio::steady_timer keep_alive;
  bool ended = false;
  void close() {
    if (ended) return;
    ended = true;
    watchdog.disarm();
    keep_alive.cancel();
    asio::error_code ec;
    stream.lowest_layer().cancel(ec);
    stream.lowest_layer().close(ec);
  }
};

void RelayIo::start() {
  if (thread_.joinable() || work_) return;
  work_.emplace(ioc_.get_executor());
  thread_ = std::thread([this] {
    ioc_.run();
    std::lock_guard lock(mu_);
    ran_out_ = true;
    idle_.notify_all();
  });
}

void RelayIo::join(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  work_.reset();
  {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, limit, [this] { return ran_out_; });
  }
  ioc_.stop();
  thread_.join();
}

RelayClient::RelayClient(EndpointCore& ep, std::string url)
    : ep_(ep),
      url_(std::move(url)),
      io_(ep.relay_io().ioc().get_executor()),
      queue_(io_, kQueueBytes),
      pause_(io_),
      inbox_(io_) {
  // Runs on the relay thread (or in stop() on the I/O thread); the waiting connections
  // belong to the I/O thread.
  queue_.on_drained = [this] {
    std::vector<uint64_t> waiters;
    {
      std::lock_guard lock(drain_mu_);
      if (drain_waiters_.empty()) return;
      waiters.swap(drain_waiters_);
    }
    asio::post(ep_.ioc(), [ep = &ep_, waiters = std::move(waiters)] {
      for (uint64_t serial : waiters) {
        if (Conn* c = ep->find(serial)) c->schedule_write();
      }
    });
  };
}

RelayClient::~RelayClient() = default;

void RelayClient::start() {
  ep_.relay_io().start();
  spawn(io_, run(shared_from_this()), "relay: связь");
}

void RelayClient::stop() {
  stopped_ = true;
  queue_.close();
  asio::post(io_, [self = shared_from_this()] {
    self->pause_.cancel();
    self->inbox_.room.cancel();
    if (self->live_) self->live_->close();
  });
  apply_state(false, std::nullopt, std::nullopt);
}

void RelayClient::reconnect(bool restart) {
  if (stopped_) return;
  asio::post(io_, [self = shared_from_this(), restart] {
    if (self->stopped_) return;
    self->hurry_ = true;
    self->pause_.cancel();
    if (restart && self->live_) self->live_->close();
  });
}

bool RelayClient::send_packet(const NodeId& dst, std::span<const uint8_t> data) {
  if (stopped_ || data.size() > relay::kMaxPacket) return false;
  return queue_.push(FrameType::kSendPacket, dst.bytes(), data);
}

bool RelayClient::backlogged(uint64_t serial) {
  // Checked and noted under one lock: a drain between the two would find no waiter and the
  // connection would wait for nothing.
  std::lock_guard lock(drain_mu_);
  if (!queue_.backlogged()) return false;
  if (std::find(drain_waiters_.begin(), drain_waiters_.end(), serial) == drain_waiters_.end()) {
    drain_waiters_.push_back(serial);
  }
  return true;
}

void RelayClient::post_state(bool connected, std::optional<asio::ip::udp::endpoint> echo,
                             std::optional<SocketAddr> seen) {
  asio::post(ep_.ioc(), [self = shared_from_this(), connected, echo, seen] {
    if (!self->stopped_) self->apply_state(connected, echo, seen);
  });
}

void RelayClient::apply_state(bool connected, std::optional<asio::ip::udp::endpoint> echo,
                              std::optional<SocketAddr> seen) {
  echo_ = echo;
  if (seen) observed_tcp_ = seen;
  if (connected_ == connected) return;
  connected_ = connected;
  ep_.on_relay_state(*this);
}

std::vector<uint8_t> RelayClient::spare_batch() {
  std::lock_guard lock(inbox_.mu);
  if (inbox_.spare.empty()) return {};
  auto b = std::move(inbox_.spare.back());
  inbox_.spare.pop_back();
  return b;
}

asio::awaitable<void> RelayClient::hand_over(Batch batch, const std::shared_ptr<Session>& s) {
  bool wait = false;
  {
    std::lock_guard lock(inbox_.mu);
    inbox_.bytes += batch.end - batch.begin;
    wait = inbox_.bytes >= kInboxBytes;
    if (wait) inbox_.reader_waits = true;
  }
  asio::post(ep_.ioc(), [self = shared_from_this(), batch = std::move(batch)]() mutable { self->take(std::move(batch)); });
  // Waiting on this side is not the relay's silence: the next read arms the watchdog again.
  if (wait) s->watchdog.disarm();
  while (wait && !s->ended && !stopped_) {
    // take() posts the wake-up to this thread, so it runs only once the wait started.
    asio::error_code ec;
    inbox_.room.expires_at(asio::steady_timer::time_point::max());
    co_await inbox_.room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(inbox_.mu);
    wait = inbox_.bytes >= kInboxBytes;
    if (wait) inbox_.reader_waits = true;
  }
}

void RelayClient::take(Batch batch) {
  if (!stopped_ && !ep_.stopped()) {
    // The relay thread checked every header: the range holds whole frames only.
    std::size_t pos = batch.begin;
    while (pos + relay::kFrameHeader <= batch.end) {
      const uint8_t* at = batch.buf.data() + pos;
      auto head = relay::parse_frame_header(std::span<const uint8_t, relay::kFrameHeader>(at, relay::kFrameHeader));
      if (!head) break;
      std::span<const uint8_t> payload(at + relay::kFrameHeader, head->second);
      pos += relay::kFrameHeader + head->second;
      if (head->first == FrameType::kRecvPacket && payload.size() > kKeyLen) {
        if (auto src = NodeId::from_bytes(payload.subspan(0, kKeyLen))) ep_.on_relay_packet(*this, *src, payload.subspan(kKeyLen));
      } else if (head->first == FrameType::kPeerGone && payload.size() == kKeyLen) {
        if (auto id = NodeId::from_bytes(payload)) ep_.on_relay_peer_gone(*this, *id);
      }
      // Anything else: a keep-alive, or a frame of a later version.
    }
    ep_.after_batch();
  }
  bool wake = false;
  {
    std::lock_guard lock(inbox_.mu);
    inbox_.bytes -= std::min(inbox_.bytes, batch.end - batch.begin);
    if (inbox_.reader_waits && inbox_.bytes < kInboxBytes) {
      inbox_.reader_waits = false;
      wake = true;
    }
    if (inbox_.spare.size() < kSpareBatches) inbox_.spare.push_back(std::move(batch.buf));
  }
  if (wake) asio::post(io_, [self = shared_from_this()] { self->inbox_.room.cancel(); });
}

asio::awaitable<void> RelayClient::run(std::shared_ptr<RelayClient> self) {
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
  while (!self->stopped_) {
    auto s = std::make_shared<Session>(self->ep_.relay_io().ioc(), self->ep_.relay_tls());
    self->live_ = s;
    bool worked = false;
    Status ok = co_await self->session(s, worked);
    self->live_ = nullptr;
    s->close();
    self->queue_.end_writer();
    if (worked) self->post_state(false, std::nullopt, std::nullopt);
    if (self->stopped_ || self->ep_.stopped()) break;
    if (!ok) {
      Error e = relay_error(self->url_, ok.error());
      lib_log(worked ? LogLevel::kInfo : LogLevel::kDebug, kLogOrigin, "связь с relay прервана",
              {{"error", e.long_text()}});
    }
    if (worked) pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
    if (!self->hurry_) {
      auto jitter = std::chrono::milliseconds(randombytes_uniform(static_cast<uint32_t>(pause.count() / 4 + 1)));
      self->pause_.expires_after(pause + jitter);
      asio::error_code ec;
      co_await self->pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    self->hurry_ = false;
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPause));
  }
}

asio::awaitable<Status> RelayClient::session(std::shared_ptr<Session> s, bool& worked) {
  auto url = relay::parse_relay_url(url_);
  if (!url) co_return fail(url.error());
  s->watchdog.arm(kConnectTimeout);
  // Each step up to the login ends the session when it was closed meanwhile (stopped or
  // restarted): a connect may open the closed socket again, and nothing else would end it.
  const std::optional<asio::ip::address> literal = host_address(url->host);
  if (auto ok = co_await connect_tcp(s, *url, literal); !ok) co_return ok;
  if (auto ok = co_await tls_handshake(s, *url, literal.has_value()); !ok) co_return ok;
  if (auto ok = co_await upgrade(s, *url); !ok) co_return ok;
  std::optional<asio::ip::udp::endpoint> echo;
  SocketAddr seen;
  if (auto ok = co_await log_in(s, echo, seen); !ok) co_return ok;
  s->watchdog.disarm();

  worked = true;
  post_state(true, echo, seen);
  spawn(io_, writer(shared_from_this(), s), "relay: отправка");
  spawn(io_, keep_alive(shared_from_this(), s), "relay: keep-alive");
  co_return co_await read_frames(s);
}

asio::awaitable<Status> RelayClient::connect_tcp(const std::shared_ptr<Session>& s, const relay::RelayUrl& url,
                                                 const std::optional<asio::ip::address>& literal) {
  // Resolve (an address literal needs no lookup) and connect.
  asio::error_code ec;
  std::vector<asio::ip::tcp::endpoint> targets;
  if (literal) {
    targets.emplace_back(*literal, url.port);
  } else {
    asio::ip::tcp::resolver resolver(io_);
    asio::steady_timer limit(io_);
    limit.expires_after(kConnectTimeout);
    limit.async_wait([&resolver](asio::error_code e) {
      if (!e) resolver.cancel();
    });
    auto found = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    if (s->ended) co_return fail(cancelled_error());
    if (ec) co_return fail(ErrorKind::kNotFound, "адрес {} не найден: {}", url.host, ec.message());
    for (const auto& e : found) targets.push_back(e.endpoint());
  }
  co_await asio::async_connect(s->stream.lowest_layer(), targets, asio::redirect_error(asio::use_awaitable, ec));
  if (s->ended) co_return fail(cancelled_error());
  if (ec) {
    if (s->watchdog.fired()) co_return fail(ErrorKind::kTimeout, "relay не отвечает");
    co_return fail(ErrorKind::kIo, "нет соединения: {}", ec.message());
  }
  s->stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  co_return Status{};
}

asio::awaitable<Status> RelayClient::tls_handshake(const std::shared_ptr<Session>& s, const relay::RelayUrl& url,
                                                   bool is_ip) {
  // TLS: the usual chain and name check.
  asio::error_code ec;
  SSL* ssl = s->stream.native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }
  co_await s->stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (s->ended) co_return fail(cancelled_error());
  if (ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return fail(ErrorKind::kCrypto, "сертификат relay не принят: {}", X509_verify_cert_error_string(verify));
    }
    if (s->watchdog.fired()) co_return fail(ErrorKind::kTimeout, "relay не отвечает");
    co_return fail(ErrorKind::kCrypto, "TLS: {}", ec.message());
  }
  co_return Status{};
}

asio::awaitable<Status> RelayClient::upgrade(const std::shared_ptr<Session>& s, const relay::RelayUrl& url) {
  std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", relay::kHttpPath,
      host_header, url.port, relay::kUpgradeToken);
  std::vector<uint8_t> req(request.begin(), request.end());
  if (auto w = co_await relay::write_all(s->stream, req); !w) co_return w;
  if (s->ended) co_return fail(cancelled_error());
  auto head = co_await relay::read_http_head(s->stream);
  if (s->ended) co_return fail(cancelled_error());
  if (!head) co_return fail(head.error());
  if (!head->starts_with("HTTP/1.1 101")) {
    co_return fail(ErrorKind::kUnsupported, "сервер не relay: {}",
                   utf8_sanitize(std::string_view(*head).substr(0, head->find('\r')).substr(0, 80)));
  }
  co_return Status{};
}

asio::awaitable<Status> RelayClient::log_in(const std::shared_ptr<Session>& s,
                                            std::optional<asio::ip::udp::endpoint>& echo, SocketAddr& seen) {
  // The challenge, answered with the node id and a signature bound to this TLS session.
  auto challenge = co_await s->reader.read(s->stream);
  if (s->ended) co_return fail(cancelled_error());
  if (!challenge) co_return fail(challenge.error());
  if (challenge->type != FrameType::kChallenge || challenge->payload.size() != 1 + relay::kChallengeLen ||
      challenge->payload[0] != relay::kProtocolVersion) {
    co_return fail(ErrorKind::kUnsupported, "relay говорит на другой версии протокола");
  }
  auto exporter = relay::tls_exporter(s->stream);
  if (!exporter) co_return fail(exporter.error());
  auto msg = relay::auth_message(std::span<const uint8_t>(challenge->payload).subspan(1), *exporter);
  auto sig = ep_.config().secret_key.sign(msg);
  std::vector<uint8_t> auth;
  relay::append_frame(auth, FrameType::kAuth, ep_.id().bytes(), sig);
  if (auto w = co_await relay::write_all(s->stream, auth); !w) co_return w;
  if (s->ended) co_return fail(cancelled_error());
  auto info = co_await s->reader.read(s->stream);
  if (s->ended) co_return fail(cancelled_error());
  if (!info) co_return fail(info.error());
  if (info->type == FrameType::kClose) {
    std::string_view why(reinterpret_cast<const char*>(info->payload.data()), std::min<std::size_t>(info->payload.size(), 200));
    co_return fail(ErrorKind::kDenied, "relay отказал: {}", utf8_sanitize(why));
  }
  if (info->type != FrameType::kServerInfo) co_return fail(ErrorKind::kInvalid, "relay не подтвердил вход");
  std::size_t pos = 0;
  auto addr = relay::read_addr(info->payload, pos);
  if (!addr || info->payload.size() != pos + 2) co_return fail(ErrorKind::kInvalid, "ответ relay не разобран");
  seen = *addr;
  uint16_t udp = uint16_t(info->payload[pos] << 8 | info->payload[pos + 1]);
  asio::error_code ec;
  auto remote = s->stream.lowest_layer().remote_endpoint(ec);
  if (udp != 0 && !ec) echo = asio::ip::udp::endpoint(remote.address(), udp);
  co_return Status{};
}

asio::awaitable<Status> RelayClient::read_frames(const std::shared_ptr<Session>& s) {
  // Frames go to the I/O thread in batches: the read buffer itself, whose complete frames
  // it takes while this thread reads on into a spare one. A close is handled here, after
  // the frames before it.
  // Frames read together with the login answer go first.
  for (bool first = true;; first = false) {
    if (!first) {
      s->watchdog.arm(kIdleTimeout);
      auto ok = co_await s->reader.fill(s->stream);
      if (!ok) {
        if (s->watchdog.fired()) co_return fail(ErrorKind::kTimeout, "relay замолчал");
        co_return ok;
      }
    }
    if (stopped_ || ep_.stopped()) co_return Status{};
    const std::size_t from = s->reader.position();
    std::size_t upto = from;
    std::optional<Error> closed;
    for (;;) {
      auto next = s->reader.next();
      if (!next) {
        closed = next.error();  // a malformed frame: the frames before it still count
        break;
      }
      if (!*next) break;
      const relay::FrameView& f = **next;
      if (f.type == FrameType::kClose) {
        std::string_view why(reinterpret_cast<const char*>(f.payload.data()), std::min<std::size_t>(f.payload.size(), 200));
        closed = Error::make(ErrorKind::kClosed, "relay закрыл соединение: {}", utf8_sanitize(why));
        break;
      }
      upto = s->reader.position();
    }
    if (upto > from) {
      Batch batch{s->reader.take(spare_batch()), from, upto};  // named: see the g++ 12 trap in base/runtime.h
      co_await hand_over(std::move(batch), s);
    }
    if (closed) co_return fail(std::move(*closed));
  }
}

asio::awaitable<void> RelayClient::writer(std::shared_ptr<RelayClient> self, std::shared_ptr<Session> s) {
  auto ok = co_await self->queue_.run(s->stream);
  if (!ok) s->close();
}

asio::awaitable<void> RelayClient::keep_alive(std::shared_ptr<RelayClient> self, std::shared_ptr<Session> s) {
  while (!s->ended && !self->stopped_) {
    s->keep_alive.expires_after(kKeepAlive);
    asio::error_code ec;
    co_await s->keep_alive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->ended || self->stopped_) break;
    self->queue_.push(FrameType::kKeepAlive, {});
  }
}

}  // namespace korvel::p2p::internal
