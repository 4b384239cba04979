// The not-built subsystems' names and stand-ins (see not_built.h).
#include "features/not_built/not_built.h"

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace rows;

// Rows carry names and arguments but no handler. A new row goes under the heading of its
// subsystem.
std::vector<CommandRow> build_rows() {
  return {
      // Chat and message holding.

      // Own devices, network and codes.

      // Media.

      // Groups and contact sharing.
      {"comm_group_report", kBoth, kShort, {T("id"), T("msg")}},
  };
}

// Sent by own devices only; none is open in stealth mode.
constexpr std::array<std::string_view, 0> kKinds{};

// One protocol to turn away. The views are not copied, so they must point to text that lives as
// long as the program, such as literals.
struct PeerProtocolRow {
  std::string_view alpn;
  std::string_view handler;  // the debug name
  bool gated;
};
// The single source for both attach and alpn_list, so what is registered and what is reported
// cannot drift apart.
constexpr std::array<PeerProtocolRow, 0> kProtocols{};

// Closes each connection without opening or reading a stream; the name serves for diagnostics
// alone.
class UnsupportedHandler final : public p2p::ProtocolHandler {
 public:
  explicit UnsupportedHandler(std::string_view name) : name_(name) {}
  std::string debug_name() const override { return std::string(name_); }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    connection.close(kCloseUnsupported, kCloseUnsupportedReason);
    co_return;
  }

 private:
  std::string_view name_;
};

// Collects the names once, on the first call, in table order. The list is static because
// not_built_alpns returns a span over it.
const std::vector<std::string_view>& alpn_list() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> out;
    for (const PeerProtocolRow& p : kProtocols) out.push_back(p.alpn);
    return out;
  }();
  return list;
}

class NotBuiltFeature final : public Feature {
 public:
  std::string_view name() const override { return "not_built"; }
  std::span<const CommandRow> command_rows() const override {
    // Static for the same reason: the returned span points into this vector.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    // The empty last field is the missing handler. With empty tables both loops do nothing.
    for (std::string_view kind : kKinds) setup.add_kind(LinkKind{std::string(kind), KindSender::kOwn, false, {}});
    for (const PeerProtocolRow& p : kProtocols) {
      // Captures the name by value, since `p` ends with the loop while the factory is kept for
      // later.
      setup.add_protocol(FeatureProtocol{std::string(p.alpn), p.gated, [name = p.handler](const Link&) {
                                           return std::make_shared<UnsupportedHandler>(name);
                                         }});
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> not_built_feature() { return std::make_shared<NotBuiltFeature>(); }

std::span<const std::string_view> not_built_kinds() { return kKinds; }

std::span<const std::string_view> not_built_alpns() { return alpn_list(); }

}  // namespace korvel
