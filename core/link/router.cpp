#include "core/link/router.h"

#include <set>
#include <utility>

#include "core/link/node.h"

namespace korvel {

const std::vector<std::string>& live_media_alpns() {
  static const std::vector<std::string> kAlpns = {
      "moq-lite-06", "moq-lite-05", "moq-lite-04", "moq-lite-03", "moql",    "moqt-22", "moqt-21", "moqt-20",
      "moqt-19",     "moqt-18",     "moqt-17",     "moqt-16",     "moqt-15", "moq-00",  "h3"};
  return kAlpns;
}

const std::vector<AlpnRow>& own_alpn_table() {
  static const std::vector<AlpnRow> kRows = {
      {"korvel/link/1", PeerProtocol::kLink, false},         {"korvel/tabs/2", PeerProtocol::kTabs2, true},
      {"korvel/tabs/1", PeerProtocol::kTabs1, true},         {"korvel/contact/1", PeerProtocol::kContact, true},
      {"korvel/family/1", PeerProtocol::kFamily, false},     {"korvel/gateway/1", PeerProtocol::kGateway, true},
      {"korvel/famcloud/1", PeerProtocol::kFamCloud, true},  {"korvel/home/1", PeerProtocol::kHome, true},
      {"korvel/chat/1", PeerProtocol::kChat, true},          {"korvel/box/1", PeerProtocol::kBox, true},
      {"korvel/group/1", PeerProtocol::kGroup, true},        {"korvel/chatfile/1", PeerProtocol::kChatFile, true},
      {"korvel/call/1", PeerProtocol::kCall, true},          {"korvel/term/1", PeerProtocol::kTerm, true},
      {"korvel/media/1", PeerProtocol::kMedia, true},        {"korvel/svc/1", PeerProtocol::kSvc, true},
  };
  return kRows;
}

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
  auto feature_protocol = [&](std::string_view alpn) -> const FeatureProtocol* {
    for (const FeatureProtocol& p : node->protocols) {
      if (p.alpn == alpn) return &p;
    }
    return nullptr;
  };
  std::set<std::string_view> seen;
  for (const AlpnRow& row : own_alpn_table()) {
    const FeatureProtocol* fp = feature_protocol(row.alpn);
    auto handler = fp ? fp->make(node) : make_protocol_handler(node, row.protocol);
    if (row.gated) handler = std::make_shared<Quiet>(node, std::move(handler));
    builder.accept(std::string(row.alpn), std::move(handler));
    seen.insert(row.alpn);
  }
  // ALPNs that features bring beyond the table, each once.
  for (const FeatureProtocol& p : node->protocols) {
    if (!seen.insert(p.alpn).second) continue;
    auto handler = p.make(node);
    if (p.gated) handler = std::make_shared<Quiet>(node, std::move(handler));
    builder.accept(p.alpn, std::move(handler));
  }
  // One handler configuration under every live-media ALPN.
  std::shared_ptr<p2p::ProtocolHandler> media =
      std::make_shared<Quiet>(node, make_protocol_handler(node, PeerProtocol::kLiveMedia));
  for (const auto& alpn : live_media_alpns()) builder.accept(alpn, media);
  return builder.spawn();
}

}  // namespace korvel
