// TLS of the QUIC connections (tls.cpp): the node's certificate and the sessions that
// bind a connection to the peer's key. I/O thread, except TlsIdentity::create.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/p2p/endpoint.h"

namespace korvel::p2p::internal {

// What the TLS layer asks of a connection.
class TlsPeer {
 public:
  virtual ~TlsPeer() = default;
  // The key the peer presented (its possession is proven by the handshake itself). False
  // refuses the handshake.
  virtual bool on_peer_key(const NodeId& key) = 0;
  // Server: the registered ALPNs, in preference order.
  virtual const std::vector<std::string>& server_alpns() const = 0;
  virtual ngtcp2_crypto_conn_ref* conn_ref() = 0;
};

// The certificate and key of this node, shared by all sessions of an endpoint.
class TlsIdentity {
 public:
  static Result<std::unique_ptr<TlsIdentity>> create(const SecretKey& key,
                                                     const std::optional<NodeId>& impersonate);
  ~TlsIdentity();
  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

Result<gnutls_session_t> tls_client_session(const TlsIdentity& id, const std::string& alpn,
                                            TlsPeer* peer);
Result<gnutls_session_t> tls_server_session(const TlsIdentity& id, TlsPeer* peer);
// The negotiated ALPN (empty when none).
std::string tls_selected_alpn(gnutls_session_t s);

}  // namespace korvel::p2p::internal
