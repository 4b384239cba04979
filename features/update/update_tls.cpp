// TLS for the update server on OpenSSL (see update_http.h): over TCP OpenSSL uses the
// socket itself; over a tunnel the handshake and the records run through two memory BIOs
// that this code drains to, and fills from, the stream below. The reads, writes and error
// texts are the same either way.
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/fs.h"
#include "core/environment.h"
#include "features/update/update_http.h"

namespace korvel::update {
namespace {

// The most bytes OpenSSL reads from a TCP socket at once (many records per system call).
constexpr std::size_t kTlsReadAhead = 256 * 1024;

constexpr std::string_view kBuiltInRoots =
#include "update_roots.inc"
    ;

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> out) override {
    asio::error_code ec;
    std::size_t n = co_await s_.async_read_some(asio::buffer(out.data(), out.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(Error::from_errno(ec.value(), ec.message()));
    co_return n;
  }
  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    asio::error_code ec;
    co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error::from_errno(ec.value(), ec.message()));
    co_return Status{};
  }
  asio::ip::tcp::socket* tcp_socket() override { return &s_; }

 private:
  asio::ip::tcp::socket s_;
};

class QuicStream final : public ByteStream {
 public:
  explicit QuicStream(p2p::BiStream s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> out) override {
    co_return co_await s_.second.read_some(out);
  }
  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    co_return co_await s_.first.write_all(data);
  }

 private:
  p2p::BiStream s_;
};

// The oldest error of OpenSSL's queue in its own words, the queue emptied; `fallback`
// when it holds none.
std::string openssl_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The roots as DER, each with its subject. Decoding a certificate costs OpenSSL about a
// quarter of a millisecond, so decoding all ~140 of them took longer than the handshake
// itself: a context's store gets only the roots that issued a certificate of a chain it
// verifies, each decoded once.
class RootIndex {
 public:
  ~RootIndex() {
    for (auto& r : roots_) X509_NAME_free(r.subject);
  }
  bool empty() const { return roots_.empty(); }
  // Keeps the root `der` when its subject reads.
  void add(std::string der) {
    std::size_t at = 0;
    auto subject = der_subject(der, at);
    if (!subject) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(subject->data());
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size()));
    if (name) roots_.push_back({name, std::move(der), false});
  }
  // Puts the roots whose subject is `issuer` into `store`.
  void add_issuers(X509_STORE* store, const X509_NAME* issuer) {
    std::lock_guard lock(mu_);
    for (auto& r : roots_) {
      if (r.in_store || X509_NAME_cmp(r.subject, issuer) != 0) continue;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(r.der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(r.der.size()));
      if (!cert) continue;
      r.in_store = X509_STORE_add_cert(store, cert) == 1;
      X509_free(cert);
    }
  }

 private:
  // The DER of the subject name: the sixth field of the signed part, or the fifth when
  // the optional version [0] is absent.
  static std::optional<std::string_view> der_subject(std::string_view cert, std::size_t& at) {
    auto outer = der_element(cert, at);
    if (!outer) return std::nullopt;
    std::size_t in = 0;
    auto tbs = der_element(*outer, in);
    if (!tbs) return std::nullopt;
    std::size_t field = 0;
    for (int index = 0;;) {
      uint8_t tag = 0;
      std::string_view whole;
      if (!der_element(*tbs, field, &tag, &whole)) return std::nullopt;
      if (index == 0 && tag == 0xa0) continue;  // the version
      if (index == 4) return whole;
      ++index;
    }
  }
  // The content of the DER element at `at`; `at` moves past it.
  static std::optional<std::string_view> der_element(std::string_view der, std::size_t& at, uint8_t* tag = nullptr,
                                                     std::string_view* whole = nullptr) {
    const std::size_t start = at;
    if (at + 2 > der.size()) return std::nullopt;
    const uint8_t t = static_cast<uint8_t>(der[at++]);
    std::size_t len = static_cast<uint8_t>(der[at++]);
    if (len & 0x80) {
      const std::size_t bytes = len & 0x7f;
      if (bytes == 0 || bytes > 4 || at + bytes > der.size()) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<uint8_t>(der[at++]);
    }
    if (len > der.size() - at) return std::nullopt;
    std::string_view content = der.substr(at, len);
    at += len;
    if (tag) *tag = t;
    if (whole) *whole = der.substr(start, at - start);
    return content;
  }

  struct Root {
    X509_NAME* subject;
    std::string der;
    bool in_store;
  };
  std::mutex mu_;
  std::vector<Root> roots_;
};

Result<std::unique_ptr<RootIndex>> index_pem_roots(std::string_view pem) {
  auto index = std::make_unique<RootIndex>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail(ErrorKind::kCrypto, "{}", openssl_text("BIO_new_mem_buf"));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509)
      index->add(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  if (index->empty() && !pem.empty()) return fail(ErrorKind::kCrypto, "в списке корневых сертификатов нет ни одного");
  return index;
}

// Before the library's own verification: the roots that issued the peer's certificate or
// one it sent along go into the store.
int verify_with_roots(X509_STORE_CTX* ctx, void* arg) {
  auto* index = static_cast<RootIndex*>(arg);
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (X509* leaf = X509_STORE_CTX_get0_cert(ctx)) index->add_issuers(store, X509_get_issuer_name(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) index->add_issuers(store, X509_get_issuer_name(sk_X509_value(sent, i)));
  }
  return X509_verify_cert(ctx);
}

// A slot of a context's own data of type T, which the context deletes with itself.
template <typename T>
int owned_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<T*>(ptr); });
  return slot;
}

template <typename T>
Status own_data(SSL_CTX* ctx, std::unique_ptr<T>& data) {
  if (SSL_CTX_set_ex_data(ctx, owned_slot<T>(), data.get()) != 1)
    return fail(ErrorKind::kCrypto, "{}", openssl_text("SSL_CTX_set_ex_data"));
  data.release();
  return {};
}

Status add_pem_roots(SSL_CTX* ctx, std::string_view pem) {
  std::unique_ptr<RootIndex> index = TRY(index_pem_roots(pem));
  RootIndex* held = index.get();
  TRY(own_data(ctx, index));
  SSL_CTX_set_cert_verify_callback(ctx, verify_with_roots, held);
  return {};
}

// Sessions the server offered for resumption, each under the host name its handshake
// verified, so that a later connection to that host skips the certificate work. A TLS 1.3
// ticket is meant for one use: a connection takes its session out. A context made for
// other roots has a store of its own, so no session outlives the roots that verified it.
class SessionStore {
 public:
  ~SessionStore() {
    for (auto& h : held_) SSL_SESSION_free(h.session);
  }
  // Takes the reference.
  void put(std::string host, SSL_SESSION* session) {
    std::lock_guard lock(mu_);
    held_.push_back({std::move(host), session});
    if (held_.size() > kMax) {
      SSL_SESSION_free(held_.front().session);
      held_.erase(held_.begin());
    }
  }
  // The newest resumable session for `host`, the caller's reference; null when none.
  SSL_SESSION* take(std::string_view host) {
    std::lock_guard lock(mu_);
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->host != host || !SSL_SESSION_is_resumable(it->session)) continue;
      SSL_SESSION* s = it->session;
      held_.erase(std::next(it).base());
      return s;
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kMax = 8;
  struct Held {
    std::string host;
    SSL_SESSION* session;
  };
  std::mutex mu_;
  std::vector<Held> held_;
};

SessionStore* session_store(SSL_CTX* ctx) {
  return static_cast<SessionStore*>(SSL_CTX_get_ex_data(ctx, owned_slot<SessionStore>()));
}

// OpenSSL hands over each session (a TLS 1.3 ticket arrives after the handshake) of a
// connection whose server passed verification. A copy is kept: OpenSSL marks the
// connection's own last session unusable when the connection ends without a close_notify
// of ours, which every one of these requests does (the server closes).
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  SessionStore* store = session_store(SSL_get_SSL_CTX(ssl));
  const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!store || !host) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) store->put(host, copy);
  return 0;
}

Result<std::unique_ptr<SSL_CTX, CtxFree>> new_client_context(const std::string& pem) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(ErrorKind::kCrypto, "{}", openssl_text("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  TRY(add_pem_roots(ctx.get(), pem));
  auto store = std::make_unique<SessionStore>();
  TRY(own_data(ctx.get(), store));
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
  return ctx;
}

}  // namespace

// OpenSSL counts the context's references; it is not changed once made.
struct TlsContextCache {
  std::mutex mu;
  std::string pem;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

std::shared_ptr<TlsContextCache> tls_context_cache() { return std::make_shared<TlsContextCache>(); }

namespace {

Result<std::unique_ptr<SSL_CTX, CtxFree>> client_context(const TlsRoots& roots) {
  if (!roots.cache) return new_client_context(roots.pem);
  TlsContextCache& c = *roots.cache;
  std::lock_guard lock(c.mu);
  if (!c.ctx || c.pem != roots.pem) {
    c.ctx = TRY(new_client_context(roots.pem));
    c.pem = roots.pem;
  }
  if (SSL_CTX_up_ref(c.ctx.get()) != 1) return fail(ErrorKind::kCrypto, "{}", openssl_text("SSL_CTX_up_ref"));
  return std::unique_ptr<SSL_CTX, CtxFree>(c.ctx.get());
}

bool dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    char c = i < host.size() ? host[i] : '.';
    if (c == '.') {
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return true;
}

// A TLS stream in one of two modes. Over a TCP socket OpenSSL reads and writes the socket
// itself, reading ahead up to kTlsReadAhead bytes at a time: a bulk download then costs one
// system call per many records and no copy of its own. Over any other stream (a tunnel)
// the records go through two memory BIOs that this code drains to, and fills from, the
// stream below.
class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> under, std::unique_ptr<SSL_CTX, CtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl,
            BIO* in, BIO* out)
      : under_(std::move(under)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), in_(in), out_(out), buf_(1 << 20) {}
  TlsStream(std::unique_ptr<ByteStream> under, std::unique_ptr<SSL_CTX, CtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl,
            asio::ip::tcp::socket& socket)
      : under_(std::move(under)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), socket_(&socket) {}

  asio::awaitable<Status> handshake() {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_do_handshake(ssl_.get());
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      // OpenSSL's error queue and errno belong to this thread: read them before the next
      // co_await, after which the task may go on on another worker.
      const int sys = errno;
      std::string text;
      if (err != SSL_ERROR_NONE && !wants(err)) {
        text = openssl_text("TLS handshake failed");
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      }
      // The memory mode sends what OpenSSL queued, an alert included, before going on.
      if (auto st_1 = co_await flush(); !st_1) co_return fail(std::move(st_1).error());
      if (err == SSL_ERROR_NONE) co_return Status{};
      if (wants(err)) {
        auto more = co_await wait_for_peer(err == SSL_ERROR_WANT_WRITE);
        if (!more) co_return fail(std::move(more).error());
        if (!*more) co_return fail(closed_in_handshake());
        continue;
      }
      if (socket_ && err == SSL_ERROR_SYSCALL && sys != 0) co_return fail(socket_error(sys));
      if (socket_ && (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL)) co_return fail(closed_in_handshake());
      co_return fail(ErrorKind::kCrypto, "{}", text);
    }
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> out) override {
    if (out.empty()) co_return std::size_t{0};
    for (;;) {
      if (ended_) co_return std::size_t{0};
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
      if (r == 1) {
        // Whole records already held are decrypted at once, so the caller gets full reads.
        std::size_t more = 0;
        while (n < out.size() && SSL_read_ex(ssl_.get(), out.data() + n, out.size() - n, &more) == 1) n += more;
        ERR_clear_error();
        co_return n;
      }
      int err = SSL_get_error(ssl_.get(), r);
      const int sys = errno;
      // Many web servers close without a close_notify: the stream simply ends (the socket
      // mode is told to take that as the end), and the callers' own checks (lengths,
      // hashes, signatures) judge what arrived.
      if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
      if (wants(err)) {
        if (auto st_2 = co_await flush(); !st_2) co_return fail(std::move(st_2).error());
        auto more = co_await wait_for_peer(err == SSL_ERROR_WANT_WRITE);
        if (!more) co_return fail(std::move(more).error());
        if (!*more) ended_ = true;
        continue;
      }
      if (socket_ && err == SSL_ERROR_SYSCALL && sys != 0) co_return fail(socket_error(sys));
      if (socket_ && err == SSL_ERROR_SYSCALL) co_return std::size_t{0};
      co_return fail(ErrorKind::kCrypto, "{}", openssl_text("TLS read failed"));
    }
  }

  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
      if (r == 1) {
        data = data.subspan(n);
        if (auto st_3 = co_await flush(); !st_3) co_return fail(std::move(st_3).error());
        continue;
      }
      int err = SSL_get_error(ssl_.get(), r);
      const int sys = errno;
      if (socket_ && wants(err)) {
        // OpenSSL takes the same bytes again once the socket is ready.
        auto more = co_await wait_for_peer(err == SSL_ERROR_WANT_WRITE);
        if (!more) co_return fail(std::move(more).error());
        if (!*more) co_return fail(ErrorKind::kClosed, "TLS: соединение закрылось");
        continue;
      }
      if (socket_ && err == SSL_ERROR_SYSCALL && sys != 0) co_return fail(socket_error(sys));
      co_return fail(ErrorKind::kCrypto, "{}", openssl_text("TLS write failed"));
    }
    co_return Status{};
  }

 private:
  static bool wants(int err) { return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE; }
  static Error closed_in_handshake() {
    return Error(ErrorKind::kCrypto, "TLS: соединение закрылось во время рукопожатия");
  }
  // The socket's error as the stream below would have given it.
  static Error socket_error(int sys) {
    return Error::from_errno(sys, std::system_category().message(sys));
  }

  // Until the peer's bytes may be read (or, `write`, the socket takes more); false at the
  // end of the stream.
  asio::awaitable<Result<bool>> wait_for_peer(bool write) {
    if (socket_) {
      asio::error_code ec;
      co_await socket_->async_wait(write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(socket_error(ec.value()));
      co_return true;
    }
    co_return co_await pull();
  }
  // Sends what OpenSSL queued for the peer (memory mode; OpenSSL writes the socket itself).
  asio::awaitable<Status> flush() {
    if (socket_) co_return Status{};
    for (;;) {
      int n = BIO_read(out_, buf_.data(), static_cast<int>(buf_.size()));
      if (n <= 0) co_return Status{};
      if (auto st_4 = co_await under_->write_all(std::span<const uint8_t>(buf_.data(), static_cast<std::size_t>(n))); !st_4) co_return fail(std::move(st_4).error());
    }
  }
  // Hands OpenSSL the next bytes of the peer; false at the end of the stream.
  asio::awaitable<Result<bool>> pull() {
    auto n = co_await under_->read_some(buf_);
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) co_return false;
    BIO_write(in_, buf_.data(), static_cast<int>(*n));
    co_return true;
  }

  std::unique_ptr<ByteStream> under_;  // outlives ssl_, which may use its socket
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // memory mode, owned by ssl_
  BIO* out_ = nullptr;  // memory mode, owned by ssl_
  asio::ip::tcp::socket* socket_ = nullptr;  // socket mode, owned by under_
  std::vector<uint8_t> buf_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ByteStream> tcp_byte_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

std::unique_ptr<ByteStream> quic_byte_stream(p2p::BiStream streams) {
  return std::make_unique<QuicStream>(std::move(streams));
}

TlsRoots update_tls_roots([[maybe_unused]] const Variables& vars, std::shared_ptr<TlsContextCache> cache) {
  TlsRoots roots{std::string(kBuiltInRoots), std::move(cache)};
#ifdef KORVEL_TEST_UPDATE
  if (auto ca = vars.get("KORVEL_TEST_UPDATE_CA"); ca && !ca->empty()) {
    if (auto pem = read_file(*ca, 1 << 20)) roots.pem += "\n" + *pem;
  }
#endif
  return roots;
}

void update_tls_prepare(const TlsRoots& roots) {
  if (!roots.cache) return;
  // A failure is left for the first connection, which makes the context again and says why.
  (void)client_context(roots);
  ERR_clear_error();
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> update_tls_connect(std::unique_ptr<ByteStream> under,
                                                                        std::string host, const TlsRoots& roots) {
  if (!dns_name(host)) co_return fail(ErrorKind::kInvalid, "«{}» не имя DNS", host);
  ERR_clear_error();
  auto made = client_context(roots);
  if (!made) co_return fail(std::move(made).error());
  std::unique_ptr<SSL_CTX, CtxFree> ctx = std::move(*made);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) co_return fail(ErrorKind::kCrypto, "{}", openssl_text("SSL_new"));
  SSL_set_connect_state(ssl.get());
  if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1)
    co_return fail(ErrorKind::kCrypto, "{}", openssl_text("server name"));
  if (SessionStore* store = session_store(ctx.get())) {
    if (SSL_SESSION* held = store->take(host)) {
      SSL_set_session(ssl.get(), held);
      SSL_SESSION_free(held);
    }
  }
  std::unique_ptr<TlsStream> tls;
  if (asio::ip::tcp::socket* socket = under->tcp_socket()) {
    asio::error_code ec;
    socket->native_non_blocking(true, ec);
    if (ec) co_return fail(Error::from_errno(ec.value(), ec.message()));
    if (SSL_set_fd(ssl.get(), socket->native_handle()) != 1)
      co_return fail(ErrorKind::kCrypto, "{}", openssl_text("SSL_set_fd"));
    SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_default_read_buffer_len(ssl.get(), kTlsReadAhead);
    SSL_set_read_ahead(ssl.get(), 1);
    tls = std::make_unique<TlsStream>(std::move(under), std::move(ctx), std::move(ssl), *socket);
  } else {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
      BIO_free(in);
      BIO_free(out);
      co_return fail(ErrorKind::kCrypto, "{}", openssl_text("BIO_new"));
    }
    SSL_set_bio(ssl.get(), in, out);
    tls = std::make_unique<TlsStream>(std::move(under), std::move(ctx), std::move(ssl), in, out);
  }
  if (auto st_5 = co_await tls->handshake(); !st_5) co_return fail(std::move(st_5).error());
  co_return std::unique_ptr<ByteStream>(std::move(tls));
}

}  // namespace korvel::update
