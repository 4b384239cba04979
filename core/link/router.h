// The protocol router of the link: one handler per ALPN on the node's endpoint, and the
// stealth gate Quiet around most of them.
//
// The kernel serves "korvel/link/1" itself (LinkHandler, not gated: it decides per
// request). Every other ALPN is a feature's (core/link/feature.h), registered in the order
// of the node's features with the gate its feature declares; one handler may stand under
// several ALPNs. Other ALPNs are refused in the handshake by the endpoint.
//
// Quiet: reads stealth mode under the security settings' lock at accept time; when it is
// on, the connection is closed at once with application code 1 and reason "stealth" and
// the inner handler never sees it. A connection accepted before stealth mode was turned
// on is not closed by the gate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

inline constexpr uint64_t kCloseStealth = 1;
inline constexpr std::string_view kCloseStealthReason = "stealth";

// The stealth gate around `inner`. Handlers keep a weak handle of the node: the router
// lives inside the node, so a strong one would keep the node alive for ever. A connection
// arriving while the node is being released is closed with code 0.
class Quiet final : public p2p::ProtocolHandler {
 public:
  Quiet(Link node, std::shared_ptr<p2p::ProtocolHandler> inner);
  std::string debug_name() const override;  // "Quiet(" + inner's name + ")"
  asio::awaitable<Result<p2p::Connection>> on_connecting(p2p::Incoming incoming) override;
  asio::awaitable<void> accept(p2p::Connection connection) override;
  void shutdown() override;
  const std::shared_ptr<p2p::ProtocolHandler>& inner() const { return inner_; }

 private:
  std::weak_ptr<LinkNode> node_;
  std::shared_ptr<p2p::ProtocolHandler> inner_;
};

// Builds the router on the node's endpoint with the kernel's ALPN and the features' (the
// handlers run on the node's executor) and starts it. The caller puts it into the node's router slot.
Result<p2p::Router> link_router_start(const Link& node);

}  // namespace korvel
