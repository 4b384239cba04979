#include "core/link/own_record.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/json.h"
#include "core/config.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/link_state.h"
#include "core/link/lock_state.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/screen.h"
#include "core/link/shared_version.h"

namespace korvel {
namespace {

std::optional<BatteryReading> system_battery() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
    std::ifstream type_in(entry.path() / "type");
    std::string type;
    if (!(type_in >> type) || type != "Battery") continue;
    std::ifstream cap_in(entry.path() / "capacity");
    int cap = -1;
    if (!(cap_in >> cap) || cap < 0) continue;
    std::ifstream status_in(entry.path() / "status");
    std::string status;
    status_in >> status;
    return BatteryReading{static_cast<uint8_t>(std::min(cap, 255)), status == "Charging" || status == "Full"};
  }
  return std::nullopt;
}

DiskReading system_disk(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return {};
  return DiskReading{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

// What is read before the device map is locked.
struct Facts {
  std::string id;
  Sec sec;
  bool active = false;
  std::string kind;
  bool stationary = false;
  std::string parent_candidate;
  std::string wake_id;
  std::string wake_key;
  std::vector<std::string> sites;
  Hw hw;
  bool pin_wait = false;
};

Facts gather(LinkNode& node) {
  Facts f;
  f.id = own_id(node);
  f.sec = sec_copy(node);
  f.pin_wait = !f.sec.locked && is_browser_locked(node);
  f.active = app_on_screen(node);
  f.kind = device_kind_current(f.sec, node.env->headless());
  f.stationary = kind_is_stationary(f.kind);
  if (!f.stationary) {
    for (const auto& id : live_own_device_ids(node)) {
      if (device_is_stationary(node, id)) {
        f.parent_candidate = id;
        break;
      }
    }
  }
  if (const auto* wake = node.published<OwnWakePair>()) {
    WakePair p = wake->pair(node);
    f.wake_id = std::move(p.id);
    f.wake_key = std::move(p.key);
  }
  if (const auto* sites = node.published<OwnSites>(); sites && f.stationary) f.sites = sites->sites(node);
  const auto* hardware = node.published<HardwareProbes>();
  HwReading hw = hardware ? hardware->hardware(node) : HwReading{false, "unknown", std::nullopt};
  f.hw.form = f.kind;
  f.hw.camera = node.env->headless() ? false : (hw.camera || f.kind == "tablet" || f.kind == "phone");
  bool known = hw.link == "wifi" || hw.link == "wired" || hw.link == "unknown" || hw.link == "cellular";
  f.hw.link = known ? hw.link : "unknown";
  f.hw.model = hw.model;
  return f;
}

}  // namespace

void set_own_record_probes(LinkNode& node, OwnRecordProbes probes) {
  node.update_hooks([&](LinkHooks& h) { h.probes = std::move(probes); });
}

DevState smooth_state(const std::optional<DevState>& stored, const DevState& fresh, uint64_t now_ms) {
  if (!stored) return fresh;
  bool battery_close = false;
  if (stored->battery && fresh.battery) {
    int diff = static_cast<int>(*fresh.battery) - static_cast<int>(*stored->battery);
    bool full_now = *fresh.battery == 100 && *stored->battery != 100;
    battery_close = !full_now && diff >= -kBatteryTolerance && diff <= kBatteryTolerance;
  } else if (!stored->battery && !fresh.battery) {
    battery_close = true;
  }
  uint64_t age = now_ms > stored->ts ? now_ms - stored->ts : 0;
  if (battery_close && stored->charging == fresh.charging && stored->total == fresh.total && age < kStateReuseMs) {
    DevState kept = fresh;
    kept.free = stored->free;
    kept.ts = stored->ts;
    kept.battery = stored->battery;
    return kept;
  }
  return fresh;
}

void refresh_own_record(const Link& link) {
  LinkNode& node = *link;
  const OwnRecordProbes probes = node.hooks().probes;
  Facts f = gather(node);
  // Everything that reads the disk or asks a feature is read before the tree's lock is
  // taken: features name devices (which takes the tree's lock) while holding their own,
  // so the tree's lock never waits for theirs, nor for a slow disk.

  // Disk of the Cloud folder on a stationary device that has one, else of the data folder.
  std::error_code ec;
  bool cloud_disk = f.stationary && std::filesystem::exists(node.cloud_dir, ec);
  const auto& folder = cloud_disk ? node.cloud_dir : node.data_dir;
  DiskReading disk = probes.disk ? probes.disk(folder) : system_disk(folder);
  const auto* hardware = node.published<HardwareProbes>();
  std::optional<BatteryReading> battery = hardware ? hardware->battery(node) : system_battery();
  const std::string name = device_name(node);
  const uint64_t sync = shared_version(link);
  std::optional<TermRec> term;
  if (const auto* incoming = node.published<IncomingSessions>()) {
    TermRec sessions{incoming->sessions(node)};
    if (!sessions.sessions.empty()) {
      std::stable_sort(sessions.sessions.begin(), sessions.sessions.end(),
                       [](const TermSess& a, const TermSess& b) { return a.since < b.since; });
      term = std::move(sessions);
    }
  }
  bool stored_changed = false;
  {
    std::lock_guard lock(node.topo_mu);
    auto it = node.topo.find(f.id);
    DevRec stored = it != node.topo.end() ? devrec_clone(it->second) : DevRec{};
    const uint64_t now = link_now_ms(node);
    DevState fresh;
    fresh.free = disk.free;
    fresh.total = disk.total;
    fresh.ts = now;
    if (battery) {
      fresh.battery = battery->percent;
      fresh.charging = battery->charging;
    }

    DevRec rec;
    rec.id = f.id;
    rec.name = name;
    rec.platform = std::string(kStatePlatform);
    rec.parent = !stored.parent.empty() ? stored.parent : f.parent_candidate;
    rec.active = f.active;
    rec.locked = f.sec.locked;
    rec.locked_by = f.sec.locked_by;
    rec.pin = !f.sec.pin_hash.empty();
    rec.retention_days = f.sec.retention_days;
    rec.auto_lock_min = f.sec.auto_lock_min;
    // Published only while the security settings allow serving as exit.
    rec.exit = f.stationary && f.sec.exit != false;
    rec.via = f.sec.via;
    rec.kind = f.kind;
    rec.kind_fixed = true;
    rec.removed = false;
    rec.wake_id = f.wake_id;
    rec.wake_key = f.wake_key;
    rec.sites = f.sites;
    rec.headless = node.env->headless();
    rec.zone = node.zone_server.load() && f.stationary;
    rec.lan = Lan{"unknown", ""};
    rec.bays = 0;
    rec.hw = f.hw;
    rec.state = smooth_state(stored.state, fresh, now);
    rec.sync = sync;
    rec.term = std::move(term);
    rec.stealth = f.sec.stealth.has_value();
    rec.pin_wait = f.pin_wait;
    rec.ver = stored.ver;
    if (f.sec.stealth && stored.stealth) {
      // Frozen while stealth mode lasts.
      rec = stored;
      rec.stealth = true;
    }
    if (it == node.topo.end() || !(rec == stored)) {
      rec.ver = next_ver(stored.ver, now);
      node.topo[f.id] = std::move(rec);
      stored_changed = true;
    }
  }
  if (!stored_changed) return;
  topo_save(node);
  publish_link_state(node);
  push_topo(node);
}

}  // namespace korvel
