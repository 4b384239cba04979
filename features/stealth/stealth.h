// Stealth mode: the device hides from its own devices, the family and contacts, and comes
// back only with its PIN and, where someone can be asked, the consent of a family member
// or of another own device (or the device's PIN typed on another own device).
//
// The mode itself is the "stealth" record of the security settings (core/link/sec.h); the
// kernel's gates read it (the Quiet gate of the router, the request server, the outgoing
// own-device gate, the dispatcher's stealth rows). This feature brings the commands, the
// "korvel/link/1" kinds "stealth_loc", "stealth_probe", "stealth_unlock",
// "stealth_unlock_answer" and "stealth_lift", the PIN entry with its pauses (through the
// security feature's one PIN check), the lift requests and their answers, the periodic
// step (every 10 s) and the broadcaster of mode marks and location points.
//
// The family side: the feature reaches the Family only through the interface the family
// feature publishes (FamilyApi); without the family feature the device has no family
// (nobody to ask, no member to inform). A build step registers the "korvel/family/1"
// requests "unlock_ask" and "unlock_answer" with the family server and the asks relayed by
// own devices with the kernel, all handed to the serving functions below.
//
// Thread safety: every function may be called from any worker thread. The node-state
// lock, the feature's StealthOut lock and the device-tree lock are taken one at a time,
// never across a network wait, an event or a journal write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// The feature as the host lists it.
std::shared_ptr<const Feature> stealth_feature();

// True while the mode is on (the "stealth" record exists).
bool stealth_is_on(LinkNode& node);

// Delivers `request` to every device of one family member that has an address, the
// preferred address first, and returns the first answer that is not a refusal; fails with
// «у члена Семьи нет адреса», «отказ: …» or the last device's failure.
asio::awaitable<Result<nlohmann::json>> family_member_deliver(Link node, nlohmann::json addr,
                                                              std::optional<std::string> preferred,
                                                              nlohmann::json request);

// The family protocol's "unlock_ask" from the member's device `device_id`: verifies the
// member, shows the ask here, keeps the relay request and passes it to this user's own
// devices. Answers {"ok":true} or fails with the text the protocol answers.
Result<nlohmann::json> stealth_serve_unlock_ask(const Link& node, const std::string& device_id,
                                                const nlohmann::json& request);
// Shows a family member's ask here (also for an ask relayed by an own device).
void stealth_serve_family_ask(const Link& node, const std::string& nonce, const nlohmann::json& member,
                              const std::string& from_address);
// The answer to this device's own lift request: `from` is "device:<id>" or "family:<key>".
// Fails «такой просьбы нет» unless it answers the outstanding request.
Result<nlohmann::json> stealth_apply_answer(const Link& node, const std::string& from, const std::string& nonce,
                                            bool allow);

// Published for "dev_live_all" of the devices feature, which runs it after the live states:
// {"type":"dev_track","id","last"} for each last point kept here whose device is in the
// tree, stealthed and not removed. Any thread; takes the StealthOut lock and the
// device-tree lock one at a time.
class StealthTracks {
 public:
  virtual ~StealthTracks() = default;
  virtual void emit_tracks(LinkNode& node) const = 0;
};

// The wait shown to the user: «{} ч» from 3600 s, «{} мин» from 60 s (both rounded up),
// else «{} с».
std::string format_wait(uint64_t seconds);

}  // namespace korvel
