// The protocol router of the link: one handler per ALPN on the node's endpoint, and the
// stealth gate Quiet around most of them.
//
// ALPN table, in registration order ("gated": wrapped in Quiet):
//    1 korvel/link/1       LinkHandler                  not gated (decides per request)
//    2 korvel/tabs/2       TabsHandler (version 2)      gated
//    3 korvel/tabs/1       TabsHandler (version 1)      gated
//    4 korvel/contact/1    ContactHandler               gated
//    5 korvel/family/1     FamilyHandler                not gated (decides per request)
//    6 korvel/gateway/1    GatewayHandler               gated
//    7 korvel/famcloud/1   FamCloudHandler              gated
//    8 korvel/home/1       HomeHandler                  gated
//    9 korvel/chat/1       ChatHandler                  gated
//   10 korvel/box/1        BoxHandler                   gated
//   11 korvel/group/1      GroupHandler                 gated
//   12 korvel/chatfile/1   ChatFileHandler              gated
//   13 korvel/call/1       CallHandler                  gated
//   14 korvel/term/1       TermHandler                  gated
//   15 korvel/media/1      MediaHandler                 gated
//   16 korvel/svc/1        SvcHandler                   gated
//   17-31 the live-media ALPNs, one handler configuration under each   gated
// The live media are gated too: a device in stealth mode answers no one on them.
// A feature that registers a handler for an ALPN of the table (core/link/feature.h) takes
// that row over with the row's gate; ALPNs a feature adds beyond the table follow its own
// setting. Other ALPNs are refused in the handshake by the endpoint.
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
#include "core/link/seams.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

inline constexpr uint64_t kCloseStealth = 1;
inline constexpr std::string_view kCloseStealthReason = "stealth";

// The live-media ALPNs, in registration order.
const std::vector<std::string>& live_media_alpns();

struct AlpnRow {
  std::string_view alpn;
  PeerProtocol protocol;
  bool gated;
};
// Rows 1 to 16 of the table, in order.
const std::vector<AlpnRow>& own_alpn_table();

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

// Builds the router on the node's endpoint with every row of the table and the features'
// ALPNs (the handlers run on the node's executor) and starts it. The caller puts it into the node's router slot.
Result<p2p::Router> link_router_start(const Link& node);

}  // namespace korvel
