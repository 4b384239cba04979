// The Family's side of stealth mode: the family requests and relayed asks the mode serves,
// registered here so that the family feature needs nothing of this one.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/link/node.h"
#include "features/family/family.h"
#include "features/stealth/stealth_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

Result<Json> serve_unlock_ask(LinkNode& n, std::string_view device_id, const Json& request, const Json&) {
  return stealth_serve_unlock_ask(n.shared_from_this(), std::string(device_id), request);
}

// `member` is already verified by the family server.
Result<Json> serve_unlock_answer(LinkNode& n, std::string_view, const Json& request, const Json& member) {
  const Json* key = member.is_object() && member.contains("key") ? &member.at("key") : nullptr;
  const Json* nonce = request.is_object() && request.contains("nonce") ? &request.at("nonce") : nullptr;
  const Json* allow = request.is_object() && request.contains("allow") ? &request.at("allow") : nullptr;
  return stealth_apply_answer(n.shared_from_this(), "family:" + (key && key->is_string() ? key->get<std::string>() : ""),
                              nonce && nonce->is_string() ? nonce->get<std::string>() : "",
                              allow && allow->is_boolean() && allow->get<bool>());
}

// An ask that an own device passed on from the member's device: shown here as well.
class RelayedAsks final : public RelayedAskShow {
 public:
  void show(const Link& node, std::string_view member_device, const Json& req, const Json& member) const override {
    const Json* nonce = req.is_object() && req.contains("nonce") ? &req.at("nonce") : nullptr;
    if (!nonce || !nonce->is_string()) return;
    stealth_serve_family_ask(node, nonce->get<std::string>(), member, device_ticket_or_id(member_device, req));
  }
};

}  // namespace

void stealth_join_family(const Link& node) {
  // Without the family feature there is no family protocol to serve.
  if (!family_serve_kind(*node, "unlock_ask", serve_unlock_ask)) return;
  (void)family_serve_kind(*node, "unlock_answer", serve_unlock_answer);
}

std::shared_ptr<RelayedAskShow> stealth_relayed_ask_show() { return std::make_shared<RelayedAsks>(); }

}  // namespace korvel
