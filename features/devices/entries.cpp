// The entries of the own-device list and their order.
#include <algorithm>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/tarni.h"
#include "features/devices/devices.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Builds the list of own devices as JSON from a snapshot of the device tree. device_entries first
// copies the check results under status_mu and the names from the settings, then has device_entry
// make an object for each record that is not removed, and sorts the objects with
// device_entry_before. The copies let the rest run without that lock and give the whole list one
// view of the checks.
std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

int first_key(const Json& e) { return e.contains("me") && e["me"] == true ? 0 : 1; }

std::string second_key(const Json& e) {
  auto it = e.find("name");
  return it != e.end() && it->is_string() ? lower(it->get<std::string>()) : std::string();
}

}  // namespace

std::optional<Json> device_entry(const DevRec& rec, std::string_view own_id, const std::map<std::string, std::string>& names,
                                 const std::map<std::string, LinkCheckView>& checks) {
  if (rec.removed) return std::nullopt;
  const bool me = rec.id == own_id;
  Json e = Json::object();
  e["battery"] = rec.state && rec.state->battery ? Json(*rec.state->battery) : Json(nullptr);
  e["charging"] = rec.state ? rec.state->charging : false;
  e["free"] = rec.state ? rec.state->free : 0;
  e["id"] = rec.id;
  e["kind"] = rec.kind;
  e["link"] = rec.hw ? rec.hw->link : "";
  e["me"] = me;
  auto name = names.find(rec.id);
  // A name from the settings wins over the record's own, but an empty one does not count and the
  // record's name stays.
  e["name"] = name != names.end() && !name->second.empty() ? name->second : rec.name;
  auto check = checks.find(rec.id);
  e["ok"] = me || (check != checks.end() && check->second.online);
  e["path"] = check != checks.end() ? check->second.path : "";
  // 0 stands for a device with no check result at all; a result whose time is infinite or NaN has
  // no JSON number and becomes null.
  if (check == checks.end()) {
    e["rtt_ms"] = 0;
  } else if (std::isfinite(check->second.rtt_ms)) {
    e["rtt_ms"] = check->second.rtt_ms;
  } else {
    e["rtt_ms"] = nullptr;
  }
  // Beside "ok", only when true: a device in stealth mode answers its checks but refuses
  // all else, so whoever counts devices on line leaves it out.
  if (rec.stealth) e["stealth"] = true;
  e["total"] = rec.state ? rec.state->total : 0;
  e["ts"] = rec.state ? rec.state->ts : 0;
  return e;
}

bool device_entry_before(const Json& a, const Json& b) {
  const int ka = first_key(a);
  const int kb = first_key(b);
  if (ka != kb) return ka < kb;
  // A missing or non-text name counts as empty and sorts first in its group. Of two equal names
  // neither is before the other, as std::stable_sort requires, so they keep the order of the
  // snapshot.
  return second_key(a) < second_key(b);
}

Json device_entries(LinkNode& node) {
  std::map<std::string, LinkCheckView> checks;
  {
    std::lock_guard lock(node.status_mu);
    checks = node.status;
  }
  std::map<std::string, std::string> names;
  for (const auto& [id, reg] : tarni_settings(node).names) names[id] = reg.value;
  const std::string me = own_id(node);
  std::vector<Json> entries;
  for (const DevRec& rec : topo_snapshot(node)) {
    if (auto e = device_entry(rec, me, names, checks)) entries.push_back(std::move(*e));
  }
  std::stable_sort(entries.begin(), entries.end(), device_entry_before);
  return Json(std::move(entries));
}

}  // namespace korvel
