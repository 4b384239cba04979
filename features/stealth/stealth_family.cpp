// The Family's side of stealth mode: the family feature's records, proofs and protocol
// lent to the mode, and the family requests and relayed asks the mode serves. Filled here
// so that the family feature needs nothing of this one.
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

StealthFamily family_side() {
  StealthFamily f;
  f.member_addrs = [](LinkNode& n) { return family_member_addrs(n); };
  f.members_load = [](LinkNode& n) { return family_members_load(n); };
  f.verify_device = [](LinkNode& n, const std::string& device_id, const Json& request) {
    return family_verify_device(n, device_id, request);
  };
  f.endpoint_id = [](std::string_view address) -> std::optional<std::string> {
    auto parsed = parse_device_addr(address);
    if (!parsed) return std::nullopt;
    return parsed->id.to_hex();
  };
  f.answer_address = [](const std::string& device_id, const Json& request) {
    return device_ticket_or_id(device_id, request);
  };
  f.deliver = [](Link node, Json addr, Json request, std::optional<std::string> preferred,
                 std::vector<std::string> extra, std::function<void(const std::vector<std::string>&)> learned) {
    FamilyDeliverOptions options{std::move(preferred), std::move(extra), std::move(learned)};
    return family_member_deliver(std::move(node), std::move(addr), std::move(request), std::move(options));
  };
  return f;
}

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
  // Without the family feature the device keeps having no family.
  if (!family_serve_kind(*node, "unlock_ask", serve_unlock_ask)) return;
  (void)family_serve_kind(*node, "unlock_answer", serve_unlock_answer);
  stealth_set_family(*node, family_side());
}

std::shared_ptr<RelayedAskShow> stealth_relayed_ask_show() { return std::make_shared<RelayedAsks>(); }

}  // namespace korvel
