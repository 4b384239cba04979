// The presence table: what the contacts' devices said about themselves, the "here"
// exchange, the probes of devices that never sent a status, and the delivery priority.
#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"
#include "features/presence/presence_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// A non-negative integer value of a JSON member, if it is one.
std::optional<uint64_t> whole_of(const Json& object, const char* key) {
  // Callers may pass received JSON of any kind, null included.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A record built in code from an int holds a signed number, so that form is accepted too;
  // negatives are refused before the conversion could turn them into huge values.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  return std::nullopt;
}

// If the clock was set back and `then` lies ahead, the age is 0 instead of wrapping to a huge
// number.
uint64_t age_ms(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

bool version_text(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

// Applies the answer to a "here" request: its "st" (null when missing), or nothing at
// all when `need_status` and the answer carries no status object.
asio::awaitable<void> here_exchange(Link node, p2p::NodeAddr addr, Json contact, Json status, std::string device_id,
                                    bool need_status) {
  Json request = {{"st", std::move(status)}, {"t", "here"}};
  PmResult answer = co_await postman_connection(node, std::move(addr), std::move(request));
  // A failed exchange leaves the table as it was, so the device goes on ageing from when it was
  // last heard.
  if (!answer) co_return;
  Json st = answer->is_object() && answer->contains("st") ? (*answer)["st"] : Json();
  // Passing a missing status on would reach the branch of presence_on_status that starts probes,
  // so a probe would lead to another.
  if (need_status && !st.is_object()) co_return;
  // Run off the coroutine's thread because presence_on_status may have to load the family members.
  co_await run_blocking(
      [](Link n, Json c, std::string d, Json s) { presence_on_status(*n, c, d, s, false); }, node, std::move(contact),
      std::move(device_id), std::move(st));
}

}  // namespace

// Each key is judged alone, so one bad value does not cost the rest: {"pri":7,"battery":50}
// becomes {"battery":50}. Unknown keys are dropped.
Json presence_status_checked(const Json& received) {
  Json out = Json::object();
  if (!received.is_object()) return out;
  if (auto pri = whole_of(received, "pri"); pri && *pri >= 1 && *pri <= 5) out["pri"] = *pri;
  if (auto it = received.find("link"); it != received.end() && it->is_string()) {
    const std::string& l = it->get_ref<const std::string&>();
    if (l == "wifi" || l == "wired" || l == "unknown" || l == "cellular") out["link"] = l;
  }
  if (auto it = received.find("v"); it != received.end() && version_text(*it)) out["v"] = *it;
  if (auto b = whole_of(received, "battery"); b && *b <= 100) out["battery"] = *b;
  for (const char* key : {"charging", "active"}) {
    if (auto it = received.find(key); it != received.end() && it->is_boolean()) out[key] = *it;
  }
  return out;
}

void presence_on_status(LinkNode& node, const Json& contact, std::string_view device_id, const Json& received,
                        bool here) {
  if (!contact.is_object() || device_id.empty()) return;
  const std::string cid = json::text_or_empty(contact, "id");
  if (cid.empty()) return;
  // Done before `table_mu` is taken, as the family check uses a lock of its own, and before the
  // view push below, which needs the contact's device list.
  presence_note_contact(node, contact, presence_is_family(node, contact));
  PresenceState& st = presence_state(node);
  const uint64_t now = link_now_ms(node);
  std::optional<PresenceEntry> previous;
  // Only checked keys reach the table and the views; the log line tells the priority the
  // device sent, so that one which fails the check shows there.
  const Json checked = received.is_object() ? presence_status_checked(received) : Json();
  {
    std::lock_guard lock(st.table_mu);
    auto it = st.table.find(device_id);
    if (it != st.table.end()) previous = it->second;
    PresenceEntry entry;
    entry.contact = cid;
    entry.here_at = here ? now : (previous ? previous->here_at : 0);
    // An object replaces the old status whole, so keys it lacks are forgotten; anything else keeps
    // the old status and only renews `seen`.
    entry.status = received.is_object() ? checked : (previous ? previous->status : Json::object());
    entry.seen = now;
    st.table.insert_or_assign(std::string(device_id), std::move(entry));
  }
  // Logged only when a device is new or was silent for at least 75 s, so steady traffic adds no
  // lines.
  if (!previous || age_ms(now, previous->seen) >= kPresenceFreshMs) {
    const auto pri = whole_of(received, "pri");
    comm_log(node, fmt::format("{}: устройство {} на связи{}", short_id(cid), short_id(device_id),
                               pri ? fmt::format(" (приоритет {})", *pri) : std::string()));
  }
  // Must stay outside `table_mu`: the push takes `views_mu`, which comes first in the lock order,
  // and the reverse could deadlock.
  presence_view_push(node, cid);
  bool has_pri = false;
  {
    std::lock_guard lock(st.table_mu);
    auto it = st.table.find(device_id);
    has_pri = it != st.table.end() && it->second.status.contains("pri");
  }
  // Only a device heard without a status object and with no known priority goes on to be probed.
  // An object lacking a valid "pri" also stops here, so its sender is not asked again for it.
  if (received.is_object() || has_pri) return;
  const MonoTime mono = node.clock->mono_now();
  {
    std::lock_guard lock(st.throttle_mu);
    const std::string key = fmt::format("dev|{}", device_id);
    auto it = st.throttle.find(key);
    if (it != st.throttle.end() && (mono < it->second || mono - it->second < kPresenceProbeGap)) return;
    // Stamped under the same lock as the test, so two threads hearing the device at once start one
    // probe. The 30 s gap counts even when a missing address or stealth mode stops the probe
    // below.
    st.throttle[key] = mono;
  }
  auto addr = contact_device_addr(contact, device_id);
  if (!addr) return;
  auto status = presence_status_for(node, contact);
  if (!status) return;
  // The probe outlives this call, so it gets its own hold on the node and its own copy of the
  // device id.
  spawn(node.executor,
        presence_probe_device(node.shared_from_this(), std::move(*addr), contact, std::move(*status),
                              std::string(device_id)),
        "presence probe");
}

uint8_t presence_device_priority(LinkNode& node, std::string_view device_id) {
  const uint64_t now = link_now_ms(node);
  PresenceState& st = presence_state(node);
  std::lock_guard lock(st.table_mu);
  auto it = st.table.find(device_id);
  if (it == st.table.end() || age_ms(now, it->second.seen) >= kPresenceFreshMs) return 9;
  const auto pri = whole_of(it->second.status, "pri");
  if (!pri) return 6;
  // Turned over so that a smaller number is the better target: "pri" 5 gives 1 and "pri" 1 gives
  // 5, both ahead of 6 for an unknown priority and 9 for a silent device. The cap keeps the
  // unsigned subtraction from wrapping.
  return static_cast<uint8_t>(6 - std::min<uint64_t>(*pri, 5));
}

// With false, an answer without a status still counts as a sign of life and may itself lead to a
// probe.
asio::awaitable<void> presence_send_here(Link node, p2p::NodeAddr addr, Json contact, Json status,
                                         std::string device_id) {
  co_await here_exchange(std::move(node), std::move(addr), std::move(contact), std::move(status),
                         std::move(device_id), false);
}

// With true, an answer without a status object changes nothing, not even `seen`.
asio::awaitable<void> presence_probe_device(Link node, p2p::NodeAddr addr, Json contact, Json status,
                                            std::string device_id) {
  co_await here_exchange(std::move(node), std::move(addr), std::move(contact), std::move(status),
                         std::move(device_id), true);
}

}  // namespace korvel
