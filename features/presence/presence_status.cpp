// This device's status record, how much of it a contact sees, and the change test of the
// announcements.
#include <cstdlib>

#include "core/link/node.h"
#include "core/link/screen.h"
#include "core/version.h"
#include "features/devices/devices.h"
#include "features/family/family.h"
#include "features/presence/presence_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Builds this device's record from its power state and link kind, cuts it down for each contact
// and tells whether two records differ enough to announce. presence_my_status() feeds both
// presence_status_for() and presence_refresh_my_status(); the latter stores the record under
// `last_mu` as the baseline for later comparisons. Who gets the full record is decided by
// presence_is_family(), which caches the active members' keys under `family_mu`.
std::optional<uint64_t> battery_of(const Json& status) {
  auto it = status.find("battery");
  if (it == status.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  return std::nullopt;
}

// A missing key reads as null, so a key present on one side only counts as a difference.
Json member_or_null(const Json& status, const char* key) {
  auto it = status.find(key);
  return it == status.end() ? Json() : *it;
}

std::set<std::string> active_member_keys(LinkNode& node) {
  std::set<std::string> keys;
  for (const Json& m : family_members_load(node)) {
    if (!m.is_object()) continue;
    auto state = m.find("state");
    auto key = m.find("key");
    if (state == m.end() || *state != "active" || key == m.end() || !key->is_string()) continue;
    keys.insert(key->get<std::string>());
  }
  return keys;
}

}  // namespace

Json presence_my_status(LinkNode& node, bool active) {
  const std::optional<Battery> battery = battery_state(node);
  const std::string link = hw_link_kind(node);
  int pri = 2;
  // The weakest case is tested first, so cellular gives 1 even on mains. On other links, 19 % off
  // mains gives 1, 20 % off mains stays at 2, mains gives 3 and no battery at all gives 4.
  if (link == "cellular" || (battery && battery->percent < 20 && !battery->on_mains)) {
    pri = 1;
  } else if (!battery) {
    pri = 4;
  } else if (battery->on_mains) {
    pri = 3;
  }
  Json out = {{"pri", pri}, {"active", active}, {"link", link}, {"charging", battery && battery->on_mains}};
  if (battery) out["battery"] = battery->percent;
  return out;
}

bool presence_is_family(LinkNode& node, const Json& contact) {
  if (!contact.is_object()) return false;
  auto key = contact.find("key");
  if (key == contact.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return false;
  // Only the family contact itself: a plain contact record that happens to carry a
  // member's key must not get the full record.
  auto fam = contact.find("family");
  if (fam == contact.end() || !fam->is_string() || fam->get_ref<const std::string&>().empty()) return false;
  PresenceState& st = presence_state(node);
  const MonoTime now = node.clock->mono_now();
  std::set<std::string> keys;
  bool fresh = false;
  {
    std::lock_guard lock(st.family_mu);
    // `now` was read before the lock, so another thread may have stored a later time; that cache
    // counts as fresh too. A membership change can go unnoticed here for up to 60 s.
    if (st.family_keys && (now < st.family_keys->first || now - st.family_keys->first < kFamilyCacheLife)) {
      keys = st.family_keys->second;
      fresh = true;
    }
  }
  if (!fresh) {
    // Loaded without the lock so that other threads don't wait for the read; if two load at once,
    // the later store wins.
    keys = active_member_keys(node);
    std::lock_guard lock(st.family_mu);
    st.family_keys = std::pair{now, keys};
  }
  return keys.contains(key->get<std::string>());
}

std::optional<Json> presence_status_for(LinkNode& node, const Json& contact) {
  if (node.stealth_is_on()) return std::nullopt;
  Json status = presence_my_status(node, app_on_screen(node));
  Json out;
  if (presence_is_family(node, contact)) {
    out = status;
    // Only the family copy is raised: an active phone on cellular shows 5 to family and 1 to
    // others.
    if (out["active"] == true) out["pri"] = 5;
  } else {
    out = Json{{"pri", status["pri"]}};
  }
  out["v"] = kCoreVersion;
  return out;
}

bool presence_status_changed(const Json& old_status, const Json& new_status) {
  const Json empty = Json::object();
  const Json& o = old_status.is_object() ? old_status : empty;
  const Json& n = new_status.is_object() ? new_status : empty;
  const auto ob = battery_of(o);
  const auto nb = battery_of(n);
  if (nb) {
    if (!ob) return true;
    // Signed, because an unsigned 75 - 80 would wrap. A move from 80 to 76 is no change, 80 to 75
    // is one; slow drain adds up, since the old side is the stored baseline and not the previous
    // tick.
    const int64_t diff = static_cast<int64_t>(*nb) - static_cast<int64_t>(*ob);
    if (std::llabs(diff) > 4) return true;
  } else if (ob) {
    return true;
  }
  for (const char* key : {"pri", "link", "charging", "active"}) {
    if (member_or_null(o, key) != member_or_null(n, key)) return true;
  }
  return false;
}

void presence_refresh_my_status(LinkNode& node) {
  Json status = presence_my_status(node, app_on_screen(node));
  PresenceState& st = presence_state(node);
  std::lock_guard lock(st.last_mu);
  st.last_announced = std::move(status);
}

}  // namespace korvel
