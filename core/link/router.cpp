/*
 * Maps protocol names to handlers on the node's endpoint and starts the router. Handlers that ask
 * for gating are wrapped in Quiet, which checks stealth mode once per connection and then hands it
 * to the inner handler.
 */
#include "core/link/router.h"

#include <set>
#include <utility>

#include "core/link/device_requests.h"
#include "core/link/link_conn.h"
#include "core/link/node.h"

namespace korvel {

Quiet::Quiet(Link node, std::shared_ptr<p2p::ProtocolHandler> inner)
    : node_(std::move(node)), inner_(std::move(inner)) {}

std::string Quiet::debug_name() const { return "Quiet(" + inner_->debug_name() + ")"; }

asio::awaitable<Result<p2p::Connection>> Quiet::on_connecting(p2p::Incoming incoming) {
  // The endpoint's default: the inner handler sees nothing before the gate.
  return p2p::ProtocolHandler::on_connecting(std::move(incoming));
}

asio::awaitable<void> Quiet::accept(p2p::Connection connection) {
  Link node = node_.lock();
  if (!node) {
    connection.close(0, "closing");
    co_return;
  }
  bool stealth = node->stealth_is_on();
  // Released before the inner accept is awaited; held in this coroutine, the node would stay alive
  // as long as that accept runs.
  node.reset();
  if (stealth) {
    connection.close(kCloseStealth, kCloseStealthReason);
    co_return;
  }
  co_await inner_->accept(std::move(connection));
}

void Quiet::shutdown() { inner_->shutdown(); }

Result<p2p::Router> link_router_start(const Link& node) {
  auto builder = p2p::Router::builder(node->endpoint, node->executor);
  // The kernel's own protocol decides per request, so it stands outside the gate.
  builder.accept(std::string(kLinkAlpn), make_own_link_handler(node));
  // Seeded with the kernel's ALPN so no feature can register over it; among features, the first to
  // name an ALPN keeps it.
  std::set<std::string> seen{std::string(kLinkAlpn)};
  for (const FeatureProtocol& p : node->protocols) {
    auto handler = p.make(node);
    if (p.gated) handler = std::make_shared<Quiet>(node, std::move(handler));
    if (seen.insert(p.alpn).second) builder.accept(p.alpn, handler);
    // Extra names share the same handler object, gate included.
    for (const std::string& alpn : p.more_alpns) {
      if (seen.insert(alpn).second) builder.accept(alpn, handler);
    }
  }
  return builder.spawn();
}

}  // namespace korvel
