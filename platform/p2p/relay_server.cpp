#include "base/utf8.h"
#include "platform/p2p/relay_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/runtime.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/identity.h"
#include "platform/p2p/relay_io.h"

namespace korvel::p2p {

namespace {

constexpr std::string_view kLogOrigin = "korvel_p2p::relay_server";
constexpr auto kPeerGoneEvery = std::chrono::seconds(1);

using asio::ip::tcp;
using relay::FrameType;
using RawId = std::array<uint8_t, kKeyLen>;

struct RawIdHash {
  std::size_t operator()(const RawId& b) const noexcept {
    std::size_t h;
    std::memcpy(&h, b.data(), sizeof(h));  // keys are uniformly random
    return h;
  }
};

Error ssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::make(ErrorKind::kCrypto, "{}: {}", what, buf);
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string to_pem(X509* crt) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, crt);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed P-256 certificate for `names`, valid for a year; it is its own CA so that
// a client can take it as a trust anchor and still check the name as usual.
Status make_self_signed(SSL_CTX* ctx, const std::vector<std::string>& names, std::string& pem) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) return fail(ssl_error("ключ сертификата не создан"));
  std::unique_ptr<X509, X509Deleter> crt(X509_new());
  X509_set_version(crt.get(), 2);
  uint8_t serial[16];
  randombytes_buf(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(crt.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(crt.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(crt.get()), 365L * 24 * 3600);
  X509_set_pubkey(crt.get(), key.get());
  X509_NAME* name = X509_get_subject_name(crt.get());
  std::string cn = names.empty() ? "korvel-relay" : names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(crt.get(), name);
  std::string san;
  for (const auto& n : names) {
    asio::error_code ec;
    asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, crt.get(), crt.get(), nullptr, nullptr, 0);
  auto add_ext = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) return false;
    X509_add_ext(crt.get(), ext, -1);
    X509_EXTENSION_free(ext);
    return true;
  };
  if (!add_ext(NID_basic_constraints, "critical,CA:TRUE") ||
      (!san.empty() && !add_ext(NID_subject_alt_name, san))) {
    return fail(ssl_error("сертификат не создан"));
  }
  if (X509_sign(crt.get(), key.get(), EVP_sha256()) <= 0) return fail(ssl_error("сертификат не подписан"));
  if (SSL_CTX_use_certificate(ctx, crt.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return fail(ssl_error("сертификат не принят"));
  }
  pem = to_pem(crt.get());
  return {};
}

// True for "GET /korvel-relay HTTP/1.1" with Upgrade: korvel-relay/1.
bool is_upgrade_request(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string expect = fmt::format("GET {} HTTP/1.1", relay::kHttpPath);
  if (line != expect) return false;
  bool upgrade = false;
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = ascii_lower(h.substr(0, colon));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (key == "upgrade" && ascii_lower(value) == relay::kUpgradeToken) upgrade = true;
  }
  return upgrade;
}

// Connections that have not logged in yet are grouped by where they come from: the
// address for IPv4, the /64 network for IPv6 (one host there often holds a whole /64).
std::string source_key(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes();
    return std::string(b.begin(), b.end());
  }
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.begin() + 8);
}

}  // namespace

struct RelayServer::Impl {
  // A connection; its tasks run on its worker's thread (`ex`). Other threads touch only
  // `closed`, the queue's push() and, under the server's lock, the pending fields.
  struct Session {
    Session(asio::any_io_executor ex, tcp::socket sock, std::size_t queue)
        : ex(ex), raw(std::move(sock)), queue(ex, queue), watchdog(ex, raw) {
      this->queue.on_drained = [this] { wake_drain_waiters(); };
    }
    asio::any_io_executor ex;
    // The TLS stream (and its buffers) exists only once the client sent something.
    tcp::socket raw;
    std::optional<relay::TlsStream> tls;
    relay::FrameQueue queue;
    relay::Watchdog watchdog;
    relay::FrameReader reader;
    NodeId id;
    bool authed = false;
    std::atomic<bool> closed{false};
    // While not logged in: its place among the pending connections.
    std::string source;
    std::list<std::shared_ptr<Session>>::iterator pending_pos;
    bool pending = false;
    std::unordered_map<RawId, std::chrono::steady_clock::time_point, RawIdHash> gone_sent;
    // The last destination, so that a stream of packets to one peer skips the lock.
    RawId last_dst{};
    std::weak_ptr<Session> last_dst_session;
    // A destination this client's last packets left backlogged; its reading waits for it.
    std::shared_ptr<Session> backed_up;
    // Readers of other sessions waiting for this queue to drain: their threads and
    // wake-up timers.
    std::mutex drain_mu;
    std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> drain_waiters;
    void wake_drain_waiters() {
      std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> waiters;
      {
        std::lock_guard lock(drain_mu);
        waiters.swap(drain_waiters);
      }
      // Each timer belongs to its reader's thread.
      for (auto& [ex, timer] : waiters) {
        asio::post(ex, [timer = std::move(timer)] {
          if (auto t = timer.lock()) t->cancel();
        });
      }
    }
    relay::TlsStream& stream() { return *tls; }
    void start_tls(asio::ssl::context& ctx) {
      tls.emplace(std::move(raw), ctx);
      watchdog.retarget(tls->next_layer());
    }
    void close() {
      if (closed.exchange(true)) return;
      queue.close();
      asio::error_code ec;
      tcp::socket& sock = tls ? tls->next_layer() : raw;
      sock.cancel(ec);
      sock.close(ec);
    }
  };

  // From any thread.
  static void close_later(std::shared_ptr<Session> s) {
    auto ex = s->ex;
    asio::post(ex, [s = std::move(s)] { s->close(); });
  }

  struct Worker {
    asio::io_context ioc{1};
    std::thread thread;
  };

  explicit Impl(RelayServerConfig c) : cfg(std::move(c)) {
    std::size_t n = cfg.threads;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    for (std::size_t i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
    acceptor.emplace(workers[0]->ioc);
    udp.emplace(workers[0]->ioc);
  }

  RelayServerConfig cfg;
  // Declared before the io_contexts: the sessions that their destructors drop still use it.
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  // Connections are spread over the workers; the first also accepts and answers the echo.
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t next_worker = 0;  // accept loop
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ip::udp::socket> udp;
  std::string pem;
  tcp::endpoint bound;
  uint16_t udp_bound = 0;

  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> authed_count{0};
  std::atomic<std::size_t> pending_count{0};
  // Under mu: connections not logged in, oldest first, and their number per source; the
  // logged-in clients by id.
  std::mutex mu;
  std::list<std::shared_ptr<Session>> pending;
  std::unordered_map<std::string, std::size_t> pending_per_source;
  std::unordered_map<RawId, std::shared_ptr<Session>, RawIdHash> clients;
  std::unique_ptr<DiscoveryServer> discovery;  // set before the thread starts
  std::string discovery_path;

  Status setup() {
    SSL_CTX* ctx = ssl.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The relay encrypts every byte twice (in and out): the fastest of the strong suites
    // first, and the server's order decides; ChaCha20 for clients that put it first
    // (no AES hardware).
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    if (cfg.cert_file.empty() != cfg.key_file.empty()) {
      return fail(ErrorKind::kInvalid, "нужны оба файла: сертификат и ключ");
    }
    if (cfg.cert_file.empty()) {
      TRY(make_self_signed(ctx, cfg.self_signed_names, pem));
    } else {
      if (SSL_CTX_use_certificate_chain_file(ctx, cfg.cert_file.c_str()) != 1) {
        return fail(ssl_error(fmt::format("сертификат «{}» не прочитан", cfg.cert_file)));
      }
      if (SSL_CTX_use_PrivateKey_file(ctx, cfg.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx) != 1) {
        return fail(ssl_error(fmt::format("ключ «{}» не прочитан или не подходит", cfg.key_file)));
      }
      if (X509* crt = SSL_CTX_get0_certificate(ctx)) pem = to_pem(crt);
    }
    asio::error_code ec;
    acceptor->open(cfg.listen.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(cfg.listen, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return fail(Error::from_errno(ec.value(), fmt::format("порт {}:{} не открыт",
                                                            cfg.listen.address().to_string(), cfg.listen.port())));
    }
    bound = acceptor->local_endpoint(ec);
    if (cfg.discovery_path) {
      discovery_path = *cfg.discovery_path;
      while (discovery_path.ends_with('/')) discovery_path.pop_back();
      if (!discovery_path.empty() && !discovery_path.starts_with('/')) discovery_path.insert(0, "/");
      discovery = std::make_unique<DiscoveryServer>(cfg.discovery);
    }
    if (cfg.udp_echo) {
      asio::ip::udp::endpoint ue(bound.address(), bound.port());
      udp->open(ue.protocol(), ec);
      if (!ec) udp->bind(ue, ec);
      if (ec) {
        asio::error_code ignored;
        udp->close(ignored);
        ue.port(0);
        udp->open(ue.protocol(), ec);
        if (!ec) udp->bind(ue, ec);
      }
      if (ec) return fail(Error::from_errno(ec.value(), "UDP-порт эха не открыт"));
      udp_bound = udp->local_endpoint(ec).port();
    }
    return {};
  }

  ~Impl() { stop(); }

  void run() {
    Impl* self = this;
    auto ex0 = workers[0]->ioc.get_executor();
    spawn(ex0, accept_loop(self), "relay: приём");
    if (cfg.udp_echo) spawn(ex0, echo_loop(self), "relay: эхо UDP");
    for (auto& w : workers) {
      w->thread = std::thread([w = w.get()] {
        auto work = asio::make_work_guard(w->ioc);
        w->ioc.run();
      });
    }
  }

  void stop() {
    if (stopped.exchange(true)) return;
    asio::post(workers[0]->ioc, [this] {
      asio::error_code ec;
      acceptor->close(ec);
      udp->close(ec);
    });
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [id, s] : clients) all.push_back(s);
      clients.clear();
      for (auto& s : pending) {
        s->pending = false;
        all.push_back(s);
      }
      pending.clear();
      pending_per_source.clear();
    }
    for (auto& s : all) close_later(s);
    // Posted after the closes, so each worker runs them first.
    for (auto& w : workers) asio::post(w->ioc, [w = w.get()] { w->ioc.stop(); });
    for (auto& w : workers) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      asio::error_code ec;
      Worker& w = *self->workers[self->next_worker++ % self->workers.size()];
      tcp::socket sock = co_await self->acceptor->async_accept(asio::any_io_executor(w.ioc.get_executor()),
                                                               asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: pause instead of spinning.
        asio::steady_timer pause(self->workers[0]->ioc, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      tcp::endpoint remote = sock.remote_endpoint(ec);
      if (ec) continue;  // already gone
      auto session = std::make_shared<Session>(sock.get_executor(), std::move(sock), self->cfg.client_queue_bytes);
      self->add_pending(session, source_key(remote.address()));
      spawn(session->ex, serve(self, session), "relay: клиент");
    }
  }

  // A new connection joins the pending ones. When its source or all of them are at
  // their cap, the oldest there gives way: it is the nearest to its login deadline, and a
  // crowd of silent connections then cannot keep a real client out.
  void add_pending(const std::shared_ptr<Session>& s, std::string source) {
    std::lock_guard lock(mu);
    if (pending_per_source[source] >= cfg.max_pending_per_source) {
      for (auto& p : pending) {
        if (p->source == source) {
          drop_pending_locked(p);
          break;
        }
      }
    }
    if (pending.size() >= cfg.max_pending) drop_pending_locked(pending.front());
    s->source = std::move(source);
    ++pending_per_source[s->source];
    s->pending_pos = pending.insert(pending.end(), s);
    s->pending = true;
    pending_count = pending.size();
  }

  void leave_pending(Session& s) {
    std::lock_guard lock(mu);
    leave_pending_locked(s);
  }

  void leave_pending_locked(Session& s) {
    if (!s.pending) return;
    s.pending = false;
    auto it = pending_per_source.find(s.source);
    if (it != pending_per_source.end() && --it->second == 0) pending_per_source.erase(it);
    pending.erase(s.pending_pos);  // may drop the last reference but one: the caller holds it
    pending_count = pending.size();
  }

  void drop_pending_locked(std::shared_ptr<Session> s) {  // by value: it leaves the list
    leave_pending_locked(*s);
    close_later(std::move(s));
  }

  static asio::awaitable<void> echo_loop(Impl* self) {
    std::array<uint8_t, 64> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      std::size_t n = co_await self->udp->async_receive_from(asio::buffer(buf), from,
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      auto tx = relay::parse_echo_request(std::span<const uint8_t>(buf.data(), n));
      if (!tx) continue;
      // The answer is no larger than the request plus an address: no amplification.
      auto answer = relay::echo_answer(*tx, from);
      self->udp->send_to(asio::buffer(answer), from, 0, ec);
    }
  }

  static asio::awaitable<void> serve(Impl* self, std::shared_ptr<Session> s) {
    auto ok = co_await authenticate(self, s);
    self->leave_pending(*s);
    if (ok) {
      auto writer = [](Impl* self, std::shared_ptr<Session> s) -> asio::awaitable<void> {
        // Ends when the stream breaks or the session closes; either way the session goes.
        (void)co_await s->queue.run(s->stream());
        s->close();
        (void)self;
      };
      spawn(s->ex, writer(self, s), "relay: отправка");
      co_await forward(self, s);
    } else if (lib_log_enabled(LogLevel::kDebug, kLogOrigin)) {
      lib_log(LogLevel::kDebug, kLogOrigin, "клиент не вошёл", {{"error", ok.error().long_text()}});
    }
    s->close();
    if (s->authed) {
      std::lock_guard lock(self->mu);
      auto it = self->clients.find(s->id.bytes());
      if (it != self->clients.end() && it->second == s) {
        self->clients.erase(it);
        --self->authed_count;
      }
    }
  }

  static asio::awaitable<Status> authenticate(Impl* self, std::shared_ptr<Session> s) {
    s->watchdog.arm(self->cfg.auth_timeout);
    asio::error_code ec;
    // Nothing is allocated for a connection that stays silent.
    co_await s->raw.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || s->closed) co_return fail(ErrorKind::kClosed, "клиент ничего не прислал");
    s->start_tls(self->ssl);
    co_await s->stream().async_handshake(asio::ssl::stream_base::server,
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::kCrypto, "TLS: {}", ec.message());
    auto head = co_await relay::read_http_head(s->stream());
    if (!head) co_return fail(head.error());
    if (!is_upgrade_request(*head)) {
      if (self->discovery) {
        co_await serve_discovery(self, s, *head);
        co_return fail(ErrorKind::kClosed, "запрос к поиску обслужен");
      }
      static constexpr std::string_view kRefuse =
          "HTTP/1.1 426 Upgrade Required\r\nUpgrade: korvel-relay/1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      // Advice before the close: the connection ends with its own error either way.
      (void)co_await relay::write_all(s->stream(), {reinterpret_cast<const uint8_t*>(kRefuse.data()), kRefuse.size()});
      co_return fail(ErrorKind::kInvalid, "не запрос relay");
    }
    std::string answer = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: {}\r\nConnection: Upgrade\r\n\r\n", relay::kUpgradeToken);
    std::vector<uint8_t> out(answer.begin(), answer.end());
    std::array<uint8_t, 1 + relay::kChallengeLen> challenge;
    challenge[0] = relay::kProtocolVersion;
    randombytes_buf(challenge.data() + 1, relay::kChallengeLen);
    relay::append_frame(out, FrameType::kChallenge, challenge);
    if (auto w = co_await relay::write_all(s->stream(), out); !w) co_return w;
    auto frame = co_await s->reader.read(s->stream());
    if (!frame) co_return fail(frame.error());
    if (frame->type != FrameType::kAuth || frame->payload.size() != kKeyLen + 64) {
      co_return fail(ErrorKind::kInvalid, "ожидался вход клиента");
    }
    auto id = NodeId::from_bytes(std::span<const uint8_t>(frame->payload.data(), kKeyLen));
    if (!id) co_return fail(id.error());
    auto exporter = tls_exporter_of(s);
    if (!exporter) co_return fail(exporter.error());
    auto msg = relay::auth_message(std::span<const uint8_t>(challenge.data() + 1, relay::kChallengeLen), *exporter);
    if (!verify_signature(*id, msg, std::span<const uint8_t>(frame->payload.data() + kKeyLen, 64))) {
      std::string why = "подпись неверна";
      std::vector<uint8_t> close;
      relay::append_frame(close, FrameType::kClose, std::span<const uint8_t>(
                                                        reinterpret_cast<const uint8_t*>(why.data()), why.size()));
      // Advice before the close: the connection ends with its own error either way.
      (void)co_await relay::write_all(s->stream(), close);
      co_return fail(ErrorKind::kCrypto, "подпись клиента неверна");
    }
    s->watchdog.disarm();
    if (self->stopped) co_return fail(ErrorKind::kClosed, "relay остановлен");
    bool full = false;
    {
      std::lock_guard lock(self->mu);
      auto it = self->clients.find(id->bytes());
      full = it == self->clients.end() && self->clients.size() >= self->cfg.max_clients;
      if (!full) {
        s->id = *id;
        s->authed = true;
        if (it != self->clients.end()) {
          close_later(it->second);  // the newer connection of a node wins
          it->second = s;
        } else {
          self->clients.emplace(id->bytes(), s);
          ++self->authed_count;
        }
      }
    }
    if (full) {
      std::string why = "relay переполнен";
      std::vector<uint8_t> close;
      relay::append_frame(close, FrameType::kClose, std::span<const uint8_t>(
                                                        reinterpret_cast<const uint8_t*>(why.data()), why.size()));
      // Advice before the close: the connection ends with its own error either way.
      (void)co_await relay::write_all(s->stream(), close);
      co_return fail(ErrorKind::kLimit, "клиентов уже {}", self->cfg.max_clients);
    }
    std::vector<uint8_t> info;
    tcp::endpoint remote = s->stream().lowest_layer().remote_endpoint(ec);
    relay::append_addr(info, SocketAddr(remote.address(), remote.port()));
    info.push_back(uint8_t(self->udp_bound >> 8));
    info.push_back(uint8_t(self->udp_bound));
    s->queue.push(FrameType::kServerInfo, info);
    co_return Status{};
  }

  // One discovery request whose head was read; bounded by the session's watchdog.
  static asio::awaitable<void> serve_discovery(Impl* self, std::shared_ptr<Session> s, std::string head) {
    try {
      http::Limits limits;
      limits.max_body = kRecordMaxBytes;
      Result<http::Message> m = http::parse_head(head);
      if (m) {
        Status body = co_await http::read_body(s->stream(), *m, std::string(), limits);
        if (!body) {
          if (body.error().is(ErrorKind::kIo)) co_return;  // the client went away
          m = std::unexpected(body.error());
        }
      }
      std::string out = self->discovery->respond(m, self->discovery_path);
      auto w = co_await relay::write_all(s->stream(), {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
      if (!w) co_return;
      asio::error_code ec;
      co_await s->stream().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const std::exception&) {
      // The watchdog closed the connection under a read: nothing more to answer.
    }
  }

  static Result<std::array<uint8_t, 32>> tls_exporter_of(const std::shared_ptr<Session>& s) {
    return relay::tls_exporter(s->stream());
  }

  // False for a frame a client must not send.
  static bool on_frame(Impl* self, const std::shared_ptr<Session>& s, const relay::FrameView& f) {
    if (f.type == FrameType::kKeepAlive) return true;
    if (f.type != FrameType::kSendPacket || f.payload.size() <= kKeyLen) return false;
    // Ids were checked at login: the packet path compares raw bytes.
    RawId dst;
    std::memcpy(dst.data(), f.payload.data(), kKeyLen);
    std::span<const uint8_t> packet = f.payload.subspan(kKeyLen);
    std::shared_ptr<Session> to;
    if (dst == s->last_dst) to = s->last_dst_session.lock();
    if (!to || to->closed) {
      to.reset();
      {
        std::lock_guard lock(self->mu);
        if (auto it = self->clients.find(dst); it != self->clients.end()) to = it->second;
      }
      s->last_dst = dst;
      s->last_dst_session = to;
    }
    if (to && !to->closed) {
      to->queue.push(FrameType::kRecvPacket, s->id.bytes(), packet);
      if (to->queue.backlogged()) s->backed_up = std::move(to);
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (s->gone_sent.size() > 1024) s->gone_sent.clear();
    auto& last = s->gone_sent[dst];
    if (now - last >= kPeerGoneEvery) {
      last = now;
      s->queue.push(FrameType::kPeerGone, dst);
    }
    return true;
  }

  static asio::awaitable<void> forward(Impl* self, std::shared_ptr<Session> s) {
    // Keep-alives go out from a timer of their own; the watchdog ends a silent client.
    auto keep_alive = [](Impl* self, std::shared_ptr<Session> s) -> asio::awaitable<void> {
      asio::steady_timer t(s->ex);
      while (!s->closed) {
        t.expires_after(self->cfg.keep_alive);
        asio::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (s->closed) break;
        s->queue.push(FrameType::kKeepAlive, {});
      }
    };
    spawn(s->ex, keep_alive(self, s), "relay: keep-alive");
    while (!s->closed) {
      s->watchdog.arm(self->cfg.idle_timeout);
      if (auto ok = co_await s->reader.fill(s->stream()); !ok) break;
      for (;;) {
        auto next = s->reader.next();
        if (!next) {
          s->close();  // a malformed frame ends the client
          break;
        }
        if (!*next) break;
        if (!on_frame(self, s, **next)) {
          s->close();
          break;
        }
      }
      if (s->backed_up) co_await wait_drained(s, std::exchange(s->backed_up, nullptr), self->cfg.drain_wait);
    }
    s->watchdog.disarm();
  }

  // Until `to`'s writer took its queue again, `to` closed, or `limit` passed.
  static asio::awaitable<void> wait_drained(std::shared_ptr<Session> s, std::shared_ptr<Session> to,
                                            std::chrono::milliseconds limit) {
    auto timer = std::make_shared<asio::steady_timer>(s->ex, limit);
    {
      // Checked under the waiters' lock: a drain after the check finds this waiter.
      std::lock_guard lock(to->drain_mu);
      if (to->closed || !to->queue.backlogged()) co_return;
      to->drain_waiters.emplace_back(s->ex, timer);
    }
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() { stop(); }

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayServerConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  if (impl->cfg.cert_file.empty() && impl->cfg.self_signed_names.empty()) {
    auto a = impl->cfg.listen.address();
    impl->cfg.self_signed_names = {a.is_unspecified() ? "127.0.0.1" : a.to_string()};
  }
  if (auto ok = impl->setup(); !ok) return fail(ok.error().wrap("relay не запущен"));
  impl->run();
  lib_log(LogLevel::kInfo, kLogOrigin, "relay запущен",
          {{"tcp", fmt::format("{}:{}", impl->bound.address().to_string(), impl->bound.port())},
           {"udp", std::to_string(impl->udp_bound)}});
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

asio::ip::tcp::endpoint RelayServer::tcp_endpoint() const { return impl_->bound; }
uint16_t RelayServer::udp_port() const { return impl_->udp_bound; }
const std::string& RelayServer::cert_pem() const { return impl_->pem; }
std::size_t RelayServer::client_count() const { return impl_->authed_count.load(); }
std::size_t RelayServer::pending_count() const { return impl_->pending_count.load(); }

std::string RelayServer::url() const {
  auto a = impl_->bound.address();
  std::string host = a.is_unspecified() ? (a.is_v6() ? "[::1]" : "127.0.0.1")
                     : a.is_v6()        ? "[" + a.to_string() + "]"
                                        : a.to_string();
  return fmt::format("https://{}:{}", host, impl_->bound.port());
}

std::string RelayServer::discovery_url() const {
  if (!impl_->discovery) return {};
  return url() + impl_->discovery_path;
}

void RelayServer::stop() {
  if (impl_) impl_->stop();
}

}  // namespace korvel::p2p
