// The not-built subsystems' names and stand-ins (see not_built.h).
#include "features/not_built/not_built.h"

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

std::vector<CommandRow> build_rows() {
  return {
      // Chat and message holding.

      // Own devices, network and codes.
      {"link_open", kBoth, kNone, {T("path")}},

      // Media.
      {"media_open", kBoth, kLong, {T("device"), T("name"), V("decoders"), F("doc", false)}},

      // Groups and contact sharing.
      {"comm_group_invite", kBoth, kShort, {T("id"), T("contact")}},
      {"comm_group_leave", kBoth, kShort, {T("id")}},
      {"comm_group_remove", kBoth, kShort, {T("id"), T("member")}},
      {"comm_group_rename", kBoth, kShort, {T("id"), T("name")}},
      {"comm_group_photo", kBoth, kShort, {T("id"), T("photo")}},
      {"comm_group_mod", kBoth, kShort, {T("id"), T("member"), F("on", false)}},
      {"comm_group_delete", kBoth, kShort, {T("id")}},
      {"comm_group_report", kBoth, kShort, {T("id"), T("msg")}},

      // Gateway, zones and web sites.
      {"gw_state", kBoth, kShort, {}},
      {"gw_enable", kBoth, kShort, {F("on", false)}},
      {"gw_mains_only", kBoth, kShort, {F("on", true)}},
      {"gw_caps", kBoth, kShort, {OC32("down_kbps"), OC32("up_kbps")}},
      {"gw_pass_save", kBoth, kShort, {V("pass")}},
      {"gw_pass_pause", kBoth, kShort, {T("id"), F("paused", false)}},
      {"gw_pass_revoke", kBoth, kShort, {T("id")}},
      {"gw_device", kBoth, kShort, {T("id"), T("dev"), T("action")}},
      {"gw_ticket", kBoth, kShort, {T("id")}},
      {"gw_leave", kBoth, kShort, {T("id")}},
      {"gw_refresh", kBoth, kShort, {}},
      {"zone_lookup", kBoth, kShort, {T("name"), F("net", false)}},
      {"web_state", kBoth, kShort, {}},
      {"web_enable", kBoth, kShort, {F("on", false)}},
      {"web_publish", kBoth, kShort, {T("name"), V("files")}},

      // Camera and microphone.
      {"cam_open", kBoth, kNone, {F("qr", false)}},
      {"cam_keep", kBoth, kNone, {}},
      {"cam_close", kBoth, kNone, {}},
      {"cam_snap", kBoth, kNone, {F("exif", false)}},
      {"cam_rec", kBoth, kNone, {T("name")}},
      {"cam_rec_stop", kBoth, kSelf, {F("save", false), T("to"), V("duration")}},
      {"mic_open", kBoth, kNone, {T("name")}},
      {"mic_keep", kBoth, kNone, {}},
      {"mic_stop", kBoth, kSelf, {F("save", false), T("to"), V("duration"), V("wave")}},
  
  };
}

std::vector<CommandRow> build_family_cloud() {
  std::vector<CommandRow> rows;
  for (std::string_view name :
       {"fc_state", "fc_grant", "fc_quota", "fc_ticket", "fc_device", "fc_release",
        "fc_release_cancel", "fc_offer", "fc_join", "fc_leave", "fc_list", "fc_put", "fc_get",
        "fc_del", "fc_meta", "fc_refresh"}) {
    rows.push_back({name, kBoth, kShort, {CMD()}});
  }
  return rows;
}

// Sent by own devices only; none is open in stealth mode.
constexpr std::string_view kKinds[] = {"site_http", "web_put", "web_sites"};

struct PeerProtocolRow {
  std::string_view alpn;
  std::string_view handler;  // the debug name
  bool gated;
};
constexpr PeerProtocolRow kProtocols[] = {
    {"korvel/gateway/1", "GatewayHandler", true},
    {"korvel/media/1", "MediaHandler", true},       {"korvel/svc/1", "SvcHandler", true},
};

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
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    for (std::string_view kind : kKinds) setup.add_kind(LinkKind{std::string(kind), KindSender::kOwn, false, {}});
    for (const PeerProtocolRow& p : kProtocols) {
      setup.add_protocol(FeatureProtocol{std::string(p.alpn), p.gated, [name = p.handler](const Link&) {
                                           return std::make_shared<UnsupportedHandler>(name);
                                         }});
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> not_built_feature() { return std::make_shared<NotBuiltFeature>(); }

std::span<const CommandRow> family_cloud_commands() {
  static const std::vector<CommandRow> rows = build_family_cloud();
  return rows;
}

std::span<const std::string_view> not_built_kinds() { return kKinds; }

std::span<const std::string_view> not_built_alpns() { return alpn_list(); }

}  // namespace korvel
