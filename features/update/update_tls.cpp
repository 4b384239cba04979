// TLS for the update server on OpenSSL over memory buffers (see update_http.h): the
// handshake and the records run through two memory BIOs that this code drains to, and
// fills from, whatever byte stream lies below, so one path serves TCP and a tunnel.
#include <cstdlib>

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
#include "features/update/update_http.h"

namespace korvel::update {
namespace {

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

// The context owns its index as its own data.
int root_index_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<RootIndex*>(ptr); });
  return slot;
}

Status add_pem_roots(SSL_CTX* ctx, std::string_view pem) {
  std::unique_ptr<RootIndex> index = TRY(index_pem_roots(pem));
  if (SSL_CTX_set_ex_data(ctx, root_index_slot(), index.get()) != 1)
    return fail(ErrorKind::kCrypto, "{}", openssl_text("SSL_CTX_set_ex_data"));
  SSL_CTX_set_cert_verify_callback(ctx, verify_with_roots, index.release());
  return {};
}

Result<std::unique_ptr<SSL_CTX, CtxFree>> new_client_context(const std::string& pem) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(ErrorKind::kCrypto, "{}", openssl_text("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  TRY(add_pem_roots(ctx.get(), pem));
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

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> under, std::unique_ptr<SSL_CTX, CtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl,
            BIO* in, BIO* out)
      : under_(std::move(under)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), in_(in), out_(out), buf_(1 << 20) {}

  asio::awaitable<Status> handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      // OpenSSL's error queue belongs to this thread: read it before the next co_await,
      // after which the task may go on on another worker.
      std::string text;
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
        text = openssl_text("TLS handshake failed");
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      }
      if (auto st_1 = co_await flush(); !st_1) co_return fail(std::move(st_1).error());
      if (err == SSL_ERROR_NONE) co_return Status{};
      if (err == SSL_ERROR_WANT_READ) {
        auto more = co_await pull();
        if (!more) co_return fail(std::move(more).error());
        if (!*more) co_return fail(ErrorKind::kCrypto, "TLS: соединение закрылось во время рукопожатия");
        continue;
      }
      co_return fail(ErrorKind::kCrypto, "{}", text);
    }
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> out) override {
    if (out.empty()) co_return std::size_t{0};
    for (;;) {
      if (ended_) co_return std::size_t{0};
      ERR_clear_error();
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
      if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
      if (err == SSL_ERROR_WANT_READ) {
        if (auto st_2 = co_await flush(); !st_2) co_return fail(std::move(st_2).error());
        auto more = co_await pull();
        if (!more) co_return fail(std::move(more).error());
        // Many web servers close without a close_notify: the stream simply ends, and
        // the callers' own checks (lengths, hashes, signatures) judge what arrived.
        if (!*more) ended_ = true;
        continue;
      }
      co_return fail(ErrorKind::kCrypto, "{}", openssl_text("TLS read failed"));
    }
  }

  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
      if (r != 1) co_return fail(ErrorKind::kCrypto, "{}", openssl_text("TLS write failed"));
      data = data.subspan(n);
      if (auto st_3 = co_await flush(); !st_3) co_return fail(std::move(st_3).error());
    }
    co_return Status{};
  }

 private:
  // Sends what OpenSSL queued for the peer.
  asio::awaitable<Status> flush() {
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

  std::unique_ptr<ByteStream> under_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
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

TlsRoots update_tls_roots(std::shared_ptr<TlsContextCache> cache) {
  TlsRoots roots{std::string(kBuiltInRoots), std::move(cache)};
#ifdef KORVEL_TEST_UPDATE
  if (const char* ca = std::getenv("KORVEL_TEST_UPDATE_CA"); ca && *ca) {
    if (auto pem = read_file(ca, 1 << 20)) roots.pem += "\n" + *pem;
  }
#endif
  return roots;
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
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    co_return fail(ErrorKind::kCrypto, "{}", openssl_text("BIO_new"));
  }
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1)
    co_return fail(ErrorKind::kCrypto, "{}", openssl_text("server name"));
  auto tls = std::make_unique<TlsStream>(std::move(under), std::move(ctx), std::move(ssl), in, out);
  if (auto st_5 = co_await tls->handshake(); !st_5) co_return fail(std::move(st_5).error());
  co_return std::unique_ptr<ByteStream>(std::move(tls));
}

}  // namespace korvel::update
