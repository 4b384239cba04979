// TLS 1.3 for the QUIC connections: each node presents a self-signed X.509 certificate
// of its Ed25519 key. GnuTLS checks the CertificateVerify signature against the key in
// the certificate, which proves the peer holds the key; our verify function then only
// reads that key and hands it to the connection (client: must equal the dialled id;
// server: becomes the remote id). The server requires a client certificate.
#include <cstring>
#include <ctime>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "platform/p2p/tls_internal.h"

namespace korvel::p2p::internal {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode that QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The ALPN ids GnuTLS can hold per session; the server offers the client's matches only.
constexpr std::size_t kMaxSessionAlpns = 8;

Error tls_error(std::string_view what, int rv) {
  return Error::make(ErrorKind::kCrypto, "TLS: {}: {}", what, gnutls_strerror(rv));
}

TlsPeer* peer_of(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<TlsPeer*>(ref->user_data) : nullptr;
}

int verify_peer(gnutls_session_t s) {
  TlsPeer* peer = peer_of(s);
  if (!peer) return -1;
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return -1;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return -1;
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) < 0) return -1;
  int result = -1;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == kKeyLen) {
        auto id = NodeId::from_bytes({x.data, x.size});
        if (id && peer->on_peer_key(*id)) result = 0;
      }
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return result;
}

// Reads the ALPN list of a ClientHello and offers the client's choices that we serve, in
// our order.
struct AlpnScan {
  const std::vector<std::string>* ours;
  std::vector<std::string> theirs;
};

int on_hello_ext(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
  if (tls_id != 16) return 0;  // application_layer_protocol_negotiation
  auto* scan = static_cast<AlpnScan*>(ctx);
  if (size < 2) return 0;
  unsigned total = (data[0] << 8) | data[1];
  if (total + 2 > size) return 0;
  unsigned pos = 2;
  while (pos < total + 2) {
    unsigned len = data[pos++];
    if (len == 0 || pos + len > total + 2) break;
    scan->theirs.emplace_back(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
  }
  return 0;
}

int on_client_hello(gnutls_session_t s, unsigned /*htype*/, unsigned /*when*/,
                    unsigned /*incoming*/, const gnutls_datum_t* msg) {
  TlsPeer* peer = peer_of(s);
  if (!peer) return GNUTLS_E_INTERNAL_ERROR;
  const auto& ours = peer->server_alpns();
  AlpnScan scan{&ours, {}};
  gnutls_ext_raw_parse(&scan, on_hello_ext, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  std::vector<gnutls_datum_t> offer;
  for (const auto& a : ours) {
    for (const auto& t : scan.theirs) {
      if (a == t) {
        offer.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                         static_cast<unsigned>(a.size())});
        break;
      }
    }
    if (offer.size() == kMaxSessionAlpns) break;
  }
  // With no match the one protocol left is refused by the mandatory check, which sends
  // no_application_protocol.
  static const char kNone[] = "-";
  if (offer.empty()) {
    offer.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(kNone)), 1});
  }
  int rv = gnutls_alpn_set_protocols(s, offer.data(), static_cast<unsigned>(offer.size()),
                                     GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  return rv < 0 ? rv : 0;
}

Result<gnutls_x509_crt_t> make_cert(gnutls_privkey_t signer, gnutls_pubkey_t pub,
                                    const NodeId& subject) {
  gnutls_x509_crt_t crt;
  if (int rv = gnutls_x509_crt_init(&crt); rv < 0) return fail(tls_error("сертификат", rv));
  auto bad = [&](std::string_view what, int rv) {
    gnutls_x509_crt_deinit(crt);
    return fail(tls_error(what, rv));
  };
  uint8_t serial[16];
  randombytes_buf(serial, sizeof serial);
  serial[0] &= 0x7f;
  std::string cn = subject.to_hex();
  time_t now = std::time(nullptr);
  int rv;
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0) return bad("версия", rv);
  if ((rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0) return bad("номер", rv);
  if ((rv = gnutls_x509_crt_set_activation_time(crt, now - 86400)) < 0) return bad("срок", rv);
  if ((rv = gnutls_x509_crt_set_expiration_time(crt, now + 20LL * 365 * 86400)) < 0) {
    return bad("срок", rv);
  }
  if ((rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          cn.size())) < 0 ||
      (rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0,
                                                 cn.data(), cn.size())) < 0) {
    return bad("имя", rv);
  }
  if ((rv = gnutls_x509_crt_set_pubkey(crt, pub)) < 0) return bad("ключ", rv);
  if ((rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0) {
    return bad("назначение", rv);
  }
  if ((rv = gnutls_x509_crt_privkey_sign(crt, crt, signer, GNUTLS_DIG_SHA512, 0)) < 0) {
    return bad("подпись", rv);
  }
  return crt;
}

}  // namespace

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key,
                                                         const std::optional<NodeId>& impersonate) {
  std::unique_ptr<TlsIdentity> self(new TlsIdentity());
  if (int rv = gnutls_certificate_allocate_credentials(&self->cred_); rv < 0) {
    return fail(tls_error("учётные данные", rv));
  }
  NodeId own = key.public_key();
  gnutls_datum_t x{const_cast<unsigned char*>(own.bytes().data()), kKeyLen};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), kKeyLen};

  gnutls_x509_privkey_t xkey;
  if (int rv = gnutls_x509_privkey_init(&xkey); rv < 0) return fail(tls_error("ключ", rv));
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  auto cleanup = [&] {
    if (pub) gnutls_pubkey_deinit(pub);
    if (priv) gnutls_privkey_deinit(priv);
    gnutls_x509_privkey_deinit(xkey);
  };
  int rv = gnutls_x509_privkey_import_ecc_raw(xkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv >= 0) rv = gnutls_privkey_init(&priv);
  if (rv >= 0) rv = gnutls_privkey_import_x509(priv, xkey, 0);
  if (rv >= 0) rv = gnutls_pubkey_init(&pub);
  if (rv >= 0) {
    if (impersonate) {
      gnutls_datum_t other{const_cast<unsigned char*>(impersonate->bytes().data()), kKeyLen};
      rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &other, nullptr);
    } else {
      rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
    }
  }
  if (rv < 0) {
    cleanup();
    return fail(tls_error("ключ", rv));
  }
  auto crt = make_cert(priv, pub, impersonate ? *impersonate : own);
  if (!crt) {
    cleanup();
    return fail(crt.error());
  }
  if (impersonate) {
    gnutls_certificate_set_flags(self->cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  }
  rv = gnutls_certificate_set_x509_key(self->cred_, &*crt, 1, xkey);
  gnutls_x509_crt_deinit(*crt);
  cleanup();
  if (rv < 0) return fail(tls_error("сертификат", rv));
  gnutls_certificate_set_verify_function(self->cred_, verify_peer);
  return self;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

namespace {

Result<gnutls_session_t> new_session(const TlsIdentity& id, unsigned flags, TlsPeer* peer) {
  gnutls_session_t s;
  if (int rv = gnutls_init(&s, flags | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
    return fail(tls_error("сеанс", rv));
  }
  int rv = gnutls_priority_set_direct(s, kPriority, nullptr);
  if (rv >= 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials());
  if (rv < 0) {
    gnutls_deinit(s);
    return fail(tls_error("сеанс", rv));
  }
  gnutls_session_set_ptr(s, peer->conn_ref());
  return s;
}

}  // namespace

Result<gnutls_session_t> tls_client_session(const TlsIdentity& id, const std::string& alpn,
                                            TlsPeer* peer) {
  auto s = new_session(id, GNUTLS_CLIENT, peer);
  if (!s) return s;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  int rv = ngtcp2_crypto_gnutls_configure_client_session(*s);
  if (rv == 0) rv = gnutls_alpn_set_protocols(*s, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) {
    gnutls_deinit(*s);
    return fail(ErrorKind::kCrypto, "TLS: сеанс клиента не настроен");
  }
  return s;
}

Result<gnutls_session_t> tls_server_session(const TlsIdentity& id, TlsPeer* peer) {
  auto s = new_session(id, GNUTLS_SERVER, peer);
  if (!s) return s;
  if (ngtcp2_crypto_gnutls_configure_server_session(*s) != 0) {
    gnutls_deinit(*s);
    return fail(ErrorKind::kCrypto, "TLS: сеанс сервера не настроен");
  }
  gnutls_certificate_server_set_request(*s, GNUTLS_CERT_REQUIRE);
  gnutls_handshake_set_hook_function(*s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                     on_client_hello);
  return s;
}

std::string tls_selected_alpn(gnutls_session_t s) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0 || !p.data) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace korvel::p2p::internal
