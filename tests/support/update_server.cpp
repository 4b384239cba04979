#include "tests/support/update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvel::testing {
namespace {

// Owns both OpenSSL objects through raw pointers, so a copy would free them twice; make_cert()
// therefore fills one by reference.
struct Cert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Cert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid");
  // Adds a copy of the extension, which is why ours is still freed below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (itself when null).
void make_cert(Cert& out, const char* cn, const Cert* issuer, long serial) {
  // The key has to be set before the extensions: "hash" derives the subject key identifier from
  // the certificate's public key, and "keyid" copies the issuer's identifier. An issuer must
  // therefore be complete before it signs another certificate.
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 7 * 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(out.cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
  add_ext(out.cert, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(out.cert, signer, NID_authority_key_identifier, "keyid");
    add_ext(out.cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(out.cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(out.cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(out.cert, signer, NID_subject_alt_name, "DNS:localhost");
  } else {
    add_ext(out.cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(out.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the file is written before the BIO is freed.
  std::ofstream(path, std::ios::binary).write(data, n);
  BIO_free(bio);
}

bool ssl_write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl, data.data(), data.size(), &n) != 1) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Changes ASCII letters only and keeps the length, so an offset found in the result also fits the
// original text.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

UpdateTestServer::UpdateTestServer(const std::filesystem::path& dir) {
  Cert ca, leaf, other;
  make_cert(ca, "Korvel test root", nullptr, 1);
  make_cert(leaf, "localhost", &ca, 2);
  // This root signs nothing the server presents, so a client that trusts only its file must reject
  // the connection.
  make_cert(other, "Korvel other root", nullptr, 3);
  ca_file_ = dir / "update-ca.pem";
  other_ca_file_ = dir / "update-other-ca.pem";
  write_pem(ca_file_, ca.cert);
  write_pem(other_ca_file_, other.cert);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, so the local Cert objects may
  // go when the constructor ends.
  SSL_CTX_use_certificate(ctx, leaf.cert);
  SSL_CTX_use_PrivateKey(ctx, leaf.key);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one; getsockname() then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("update test server: no listening socket");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

UpdateTestServer::~UpdateTestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor is joined, no worker or socket can be added, so the lists taken below are
  // complete.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each worker needs mu_ in
    // order to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void UpdateTestServer::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  // Replaces the pointer, not the string: an answer already being sent keeps its old bytes.
  files_[path] = std::make_shared<const std::string>(std::move(bytes));
}

void UpdateTestServer::set_mode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

// An empty `only` holds every path. Waiters are woken on each call, since a change from "/a" to
// "/b" also frees a request waiting for "/a".
void UpdateTestServer::hold(bool on, std::string only) {
  {
    std::lock_guard lock(mu_);
    held_ = on;
    held_path_ = on ? std::move(only) : std::string();
  }
  released_.notify_all();
}

// With cut(100, 2) the next two bodies longer than 100 bytes stop after 100; a body of exactly 100
// goes out whole and uses up no cut.
void UpdateTestServer::cut(uint64_t after, int times) {
  std::lock_guard lock(mu_);
  cut_after_ = after;
  cuts_ = times;
}

std::vector<UpdateTestServer::Seen> UpdateTestServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int UpdateTestServer::request_count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(seen_.size());
}

void UpdateTestServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Socket and thread are recorded under one lock, so the destructor finds both or neither.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void UpdateTestServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  auto done = [&] {
    SSL_free(ssl);
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has already been reused.
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    done();
    return;
  }
  if (SSL_session_reused(ssl)) ++resumed_;
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) break;
    head.append(buf, n);
  }
  std::string path, range;
  {
    auto sp1 = head.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string low = lower(head);
    auto at = low.find("\r\nrange:");
    if (at != std::string::npos) {
      // The search starts past the line break that begins the match. "Range: bytes=100-" gives
      // "bytes=100-", and `from` becomes 100 below.
      auto end = head.find("\r\n", at + 2);
      range = head.substr(at + 8, end - at - 8);
      while (!range.empty() && range.front() == ' ') range.erase(0, 1);
    }
  }
  Mode mode;
  std::shared_ptr<const std::string> file;
  uint64_t cut_after = 0;
  bool cut = false;
  {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so a test can see that a held request has arrived. Mode and file
    // are read after it, so changes made during the hold count.
    seen_.push_back({path, range});
    released_.wait(lock, [&] { return !held_ || (!held_path_.empty() && path != held_path_) || stopping_; });
    mode = mode_;
    auto it = files_.find(path);
    if (it != files_.end()) file = it->second;
  }
  uint64_t from = 0;
  if (!range.empty() && range.starts_with("bytes=")) {
    std::string_view r(range);
    r.remove_prefix(6);
    std::from_chars(r.data(), r.data() + r.size(), from);
  }
  auto send_head = [&](std::string_view text) { return ssl_write_all(ssl, text); };
  if (mode == Mode::kSilent) {
    // Holds the connection until the client or the server's end closes it.
    while (SSL_read_ex(ssl, buf, sizeof buf, nullptr) == 1) {
    }
    ERR_clear_error();
    done();
    return;
  }
  std::string answer;
  std::string_view body;
  bool has_body = false;
  if (mode == Mode::kRedirect) {
    answer = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost/elsewhere\r\nContent-Length: 0\r\n\r\n";
  } else if (mode == Mode::kFourDigit) {
    answer = "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n";
  } else if (!file) {
    answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  } else if (!range.empty() && mode == Mode::kRefuseRange) {
    answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
  } else {
    const std::string& f = *file;
    // A start past the end gets the whole file with 200: for 10 bytes, "bytes=12-" is not partial.
    // This also keeps substr() from throwing.
    bool partial = !range.empty() && mode != Mode::kIgnoreRange && from <= f.size();
    uint64_t start = partial ? from : 0;
    body = std::string_view(f).substr(start);
    has_body = true;
    answer = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (partial) {
      // The body still begins at `start`; only the header is off by one.
      uint64_t shown = mode == Mode::kWrongRange ? start + 1 : start;
      answer += "Content-Range: bytes " + std::to_string(shown) + "-" + std::to_string(f.size() - 1) + "/" +
                std::to_string(f.size()) + "\r\n";
    }
    if (mode == Mode::kChunked)
      answer += "Transfer-Encoding: chunked\r\n";
    else if (mode == Mode::kHugeLength)
      answer += "Content-Length: 99999999999\r\n";
    else if (mode != Mode::kNoLength)
      answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    answer += "Connection: close\r\n\r\n";
    std::lock_guard lock(mu_);
    if (cuts_ > 0 && body.size() > cut_after_) {
      --cuts_;
      cut = true;
      cut_after = cut_after_;
    }
  }
  bool ok = send_head(answer);
  if (ok && has_body) {
    // A cut stops after `cut_after` body bytes, inside a chunk when chunked.
    uint64_t left = cut ? std::min<uint64_t>(cut_after, body.size()) : body.size();
    if (mode == Mode::kChunked) {
      std::string_view rest = body;
      while (ok && left > 0) {
        std::string_view piece = rest.substr(0, 40000);
        char size[32];
        auto [end, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
        (void)ec;
        // The size line announces the whole piece even when a cut shortens it. With a cut after
        // 50000 bytes, the second chunk announces 40000 (9c40) but carries 10000 and no closing
        // line break.
        std::string_view sent = piece.substr(0, std::min<uint64_t>(left, piece.size()));
        ok = send_head(std::string(size, end) + ";name=\"x\"\r\n") && ssl_write_all(ssl, sent);
        left -= sent.size();
        if (ok && sent.size() == piece.size()) ok = send_head("\r\n");
        rest.remove_prefix(piece.size());
      }
      if (ok && !cut) send_head("0;end=1\r\nX-Trailer: 1\r\n\r\n");
    } else {
      ok = ssl_write_all(ssl, body.substr(0, left));
    }
  }
  // After a cut the TLS close notice is left out too, so the client sees a broken connection, not
  // an orderly end.
  if (!cut) SSL_shutdown(ssl);
  ERR_clear_error();
  done();
}

}  // namespace korvel::testing
