/*
 * Turns device records and their last checks into JSON entries, in record order and without
 * removed devices. Both builders use the same helpers for the check, the round-trip time and the
 * direct flag, so a device reads alike in both. The link state entry starts from the whole record
 * and edits it, while the status entry picks a few members and leaves this device out.
 */
#include "core/link/device_items.h"

#include <algorithm>

namespace korvel {
namespace {

// check_of returns a reference to this, so it must outlive every call and cannot be a local there.
const LinkCheckView kNeverChecked{};

const LinkCheckView& check_of(const DeviceContext& ctx, const std::string& id) {
  auto it = ctx.checks.find(id);
  return it == ctx.checks.end() ? kNeverChecked : it->second;
}

// A never-checked device shows 0; a time that is not finite shows null.
nlohmann::json rtt_json(const DeviceContext& ctx, const std::string& id) {
  if (!ctx.checks.contains(id)) return 0;
  double rtt = ctx.checks.at(id).rtt_ms;
  // JSON has no number for NaN or infinity.
  if (!std::isfinite(rtt)) return nullptr;
  return rtt;
}

bool is_direct(const DeviceContext& ctx, const std::string& id) {
  return std::find(ctx.own_device_ids.begin(), ctx.own_device_ids.end(), id) != ctx.own_device_ids.end();
}

}  // namespace

std::vector<nlohmann::json> link_state_device_json(const std::vector<DevRec>& recs, const DeviceContext& ctx) {
  std::vector<nlohmann::json> out;
  for (const DevRec& r : recs) {
    if (r.removed) continue;
    const LinkCheckView& c = check_of(ctx, r.id);
    // Parentheses matter: with braces the JSON library may take the value as a one-element array.
    nlohmann::json j(devrec_to_value(r));
    j.erase("wake_id");
    j.erase("wake_key");
    j["wake"] = !r.wake_id.empty();
    const bool me = r.id == ctx.own_id;
    j["me"] = me;
    if (auto it = ctx.names.find(r.id); it != ctx.names.end() && !it->second.empty()) j["name"] = it->second;
    bool pending = false;
    // A sync of 0 is not counted as pending. A device that is not headless, with sync 5 against
    // shared_version 8, is pending; at 8 it no longer is. Headless devices are measured against
    // settings_max_ts instead.
    if (!me && r.sync != 0) pending = r.sync < (r.headless ? ctx.settings_max_ts : ctx.shared_version);
    j["sync_pending"] = pending;
    j["direct"] = is_direct(ctx, r.id);
    j["ok"] = c.online;
    j["rtt_ms"] = rtt_json(ctx, r.id);
    j["path"] = c.path;
    j["checked"] = c.checked_at.has_value();
    j["error"] = c.error;
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> link_status_device_json(const std::vector<DevRec>& recs, const DeviceContext& ctx) {
  std::vector<nlohmann::json> out;
  for (const DevRec& r : recs) {
    if (r.removed || r.id == ctx.own_id) continue;
    const LinkCheckView& c = check_of(ctx, r.id);
    nlohmann::json ago = nullptr;
    if (c.checked_at) {
      auto d = ctx.now - *c.checked_at;
      // Whole seconds, rounded down: 2.9 s gives 2. A check time later than ctx.now gives 0, and a
      // device never checked keeps null.
      ago = d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
    }
    out.push_back({{"name", r.name}, {"kind", r.kind}, {"direct", is_direct(ctx, r.id)}, {"ok", c.online},
                   {"rtt_ms", rtt_json(ctx, r.id)}, {"path", c.path}, {"ago_s", std::move(ago)},
                   {"error", c.error}});
  }
  return out;
}

}  // namespace korvel
