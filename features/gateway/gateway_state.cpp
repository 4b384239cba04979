// The gateway's per-node state: its two files, the start and the tick, the availability
// checks, and the tunnel's pieces (stop signals, speed waits, counting).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "base/dropped.h"
#include "core/diag.h"
#include "core/link/device_kinds.h"
#include "core/link/loaders.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_record.h"
#include "core/link/state_writer.h"
#include "features/gateway/gateway_internal.h"

namespace korvel::gw {
namespace {

constexpr std::string_view kOwnerFile = "link_gateway.json";
constexpr std::string_view kJoinedFile = "link_gateways.json";
constexpr uint64_t kBytesPerKbit = 125;

std::string owner_snapshot(GatewaySection& s) {
  Owner copy;
  {
    std::lock_guard lock(s.owner_mu);
    copy = s.owner;
  }
  return owner_text(copy);
}

// The sysfs battery when no probe is published: running on battery means discharging now.
bool system_on_battery() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
    std::ifstream type_in(entry.path() / "type");
    std::string type;
    if (!(type_in >> type) || type != "Battery") continue;
    std::ifstream status_in(entry.path() / "status");
    std::string status;
    status_in >> status;
    return status == "Discharging";
  }
  return false;
}

std::string kind_now(LinkNode& node) { return device_kind_current(sec_copy(node), node.env->headless()); }

Pass* find_pass(Owner& owner, std::string_view id) {
  for (Pass& p : owner.passes) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

asio::awaitable<void> tick_task(std::weak_ptr<LinkNode> weak) {
  for (uint64_t n = 1;; ++n) {
    co_await sleep_for(std::chrono::seconds(1));
    Link node = weak.lock();
    if (!node) co_return;
    tick(*node, n);
  }
}

}  // namespace

GatewaySection::~GatewaySection() {
  // The node and its log are gone here: a failed last write goes to the diagnostic log.
  if (usage_dirty.load() && !data_dir.empty()) {
    drop_failure(diag_log, state_file_save(data_dir / kOwnerFile, [this] { return owner_snapshot(*this); }),
                 "шлюз: теряются лишь счётчики после прошлой записи");
  }
}

GatewaySection& section(LinkNode& node) { return node.feature<GatewaySection>(); }

void state_load(GatewaySection& s, Environment& env) {
  Owner fallback;
  fallback.mains_only = false;
  s.owner = json_file_or_default<Owner>(
      s.data_dir / kOwnerFile, [](std::string_view t) { return jrec::from_text<Owner>(t); }, fallback, nullptr, &env);
  s.joined = json_file_or_default<JoinedList>(
                 s.data_dir / kJoinedFile, [](std::string_view t) { return jrec::from_text<JoinedList>(t); },
                 JoinedList{}, nullptr, &env)
                 .items;
}

void save_owner(LinkNode& node) {
  GatewaySection& s = section(node);
  Status saved = state_file_save(s.data_dir / kOwnerFile, [&s] { return owner_snapshot(s); });
  if (!saved) {
    // The file holds the counters too: marked again, the next tick writes it all again.
    s.usage_dirty.store(true);
    node.env->log(fmt::format("gateway: {} не сохранён: {:#}", kOwnerFile, saved.error()));
  }
}

void save_joined(LinkNode& node) {
  GatewaySection& s = section(node);
  Status saved = state_file_save(s.data_dir / kJoinedFile, [&s] {
    std::vector<Joined> copy;
    {
      std::lock_guard lock(s.joined_mu);
      copy = s.joined;
    }
    return joined_text(copy);
  });
  if (!saved) node.env->log(fmt::format("gateway: {} не сохранён: {:#}", kJoinedFile, saved.error()));
}

void start(const Link& node) {
  GatewaySection& s = section(*node);
#ifdef KORVEL_TEST_GATEWAY
  // Test builds: the browser tests' gateway reaches their site on this machine.
  if (const char* v = std::getenv("KORVEL_TEST_GW_LOOPBACK"); v != nullptr && std::string_view(v) == "1") {
    s.tunnel_to_loopback = true;
  }
#endif
  {
    std::lock_guard owner_lock(s.owner_mu);
    std::lock_guard caps_lock(s.caps_mu);
    bucket_set_rate(s.cap_buckets[0], uint64_t{s.owner.cap_down_kbps.value_or(0)} * kBytesPerKbit);
    bucket_set_rate(s.cap_buckets[1], uint64_t{s.owner.cap_up_kbps.value_or(0)} * kBytesPerKbit);
  }
  spawn(node->executor, tick_task(node), "gateway tick");
}

void tick(LinkNode& node, uint64_t n) {
  speed_sample(node);
  if (n % 10 == 0) pass_recheck(node);
  if (n % 30 == 0 && section(node).usage_dirty.exchange(false)) save_owner(node);
}

// ---- checks -------------------------------------------------------------------------------------

bool can_be_gateway(LinkNode& node) {
  const std::string kind = kind_now(node);
  return kind != "phone" && kind != "tablet";
}

std::optional<std::string> battery_pause(LinkNode& node) {
  if (kind_now(node) != "laptop") return std::nullopt;
  GatewaySection& s = section(node);
  {
    std::lock_guard lock(s.owner_mu);
    if (!s.owner.mains_only) return std::nullopt;
  }
  bool on_battery = false;
  if (const auto* hardware = node.published<HardwareProbes>()) {
    std::optional<BatteryReading> r = hardware->battery(node);
    on_battery = r && !r->charging;
  } else {
    on_battery = system_on_battery();
  }
  if (!on_battery) return std::nullopt;
  return "шлюз на паузе: ноутбук работает от аккумулятора";
}

std::optional<std::string> unavailable_reason(LinkNode& node) {
  if (!can_be_gateway(node)) return "это устройство не может быть шлюзом";
  {
    GatewaySection& s = section(node);
    std::lock_guard lock(s.owner_mu);
    if (!s.owner.enabled) return "шлюз выключен";
  }
  return battery_pause(node);
}

// ---- the tunnel's pieces ---------------------------------------------------------------------------

Kick kick_handle(LinkNode& node, const std::string& pass_id) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.kicks_mu);
  Kick& k = s.pass_kicks[pass_id];
  if (!k) k = std::make_shared<OneShot<bool>>();
  return k;
}

Kick guest_kick_handle(LinkNode& node, const std::string& guest) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.kicks_mu);
  Kick& k = s.guest_kicks[guest];
  if (!k) k = std::make_shared<OneShot<bool>>();
  return k;
}

void kick_guest(LinkNode& node, const std::string& guest) {
  GatewaySection& s = section(node);
  Kick k;
  {
    std::lock_guard lock(s.kicks_mu);
    auto it = s.guest_kicks.find(guest);
    if (it == s.guest_kicks.end()) return;
    k = std::move(it->second);
    s.guest_kicks.erase(it);
  }
  k->set(true);
}

void kick(LinkNode& node, std::optional<std::string> pass_id) {
  GatewaySection& s = section(node);
  std::vector<Kick> stopped;
  {
    std::lock_guard lock(s.kicks_mu);
    for (auto it = s.pass_kicks.begin(); it != s.pass_kicks.end();) {
      if (pass_id && it->first != *pass_id) {
        ++it;
        continue;
      }
      stopped.push_back(std::move(it->second));
      it = s.pass_kicks.erase(it);
    }
  }
  for (const Kick& k : stopped) k->set(true);
}

MonoDuration rate_delay(LinkNode& node, const std::string& pass_id, Dir dir, uint64_t n) {
  GatewaySection& s = section(node);
  const size_t d = static_cast<size_t>(dir);
  const MonoTime now = s.clock->mono_now();
  uint64_t rate = 0;
  {
    std::lock_guard lock(s.owner_mu);
    if (const Pass* p = find_pass(s.owner, pass_id)) {
      const std::optional<uint32_t>& kbps = dir == Dir::kDown ? p->speed.down_kbps : p->speed.up_kbps;
      rate = uint64_t{kbps.value_or(0)} * kBytesPerKbit;
    }
  }
  MonoDuration pass_wait{};
  {
    std::lock_guard lock(s.buckets_mu);
    RateBucket& b = s.pass_buckets[pass_id][d];
    bucket_set_rate(b, rate);
    pass_wait = bucket_take(b, n, now);
  }
  MonoDuration cap_wait{};
  {
    std::lock_guard lock(s.caps_mu);
    cap_wait = bucket_take(s.cap_buckets[d], n, now);
  }
  return std::max(pass_wait, cap_wait);
}

Count count_bytes(LinkNode& node, const std::string& pass_id, const std::string& guest, Dir dir, uint64_t n) {
  GatewaySection& s = section(node);
  const size_t d = static_cast<size_t>(dir);
  {
    std::lock_guard lock(s.usage_mu);
    auto it = s.guest_usage.find(guest);
    if (it != s.guest_usage.end()) it->second.total[d] += n;
  }
  const uint64_t now = link_now_ms(node);
  bool stop = false;
  {
    std::lock_guard lock(s.owner_mu);
    Pass* p = find_pass(s.owner, pass_id);
    if (!p) return Count::kCut;
    period_roll(*p, now);
    (dir == Dir::kDown ? p->used_down : p->used_up) += n;
    // A device the pass no longer lists (one that left with its tunnels open) still uses
    // the pass: its bytes count for the pass, for no device record.
    auto g = std::find_if(p->guests.begin(), p->guests.end(), [&](const GuestDev& x) { return x.id == guest; });
    if (g != p->guests.end()) {
      (dir == Dir::kDown ? g->down : g->up) += n;
      g->last_seen = now;
    }
    const uint64_t used = p->used_down + p->used_up;
    stop = p->traffic.limit_bytes && used >= *p->traffic.limit_bytes;
  }
  s.usage_dirty.store(true);
  return stop ? Count::kLimit : Count::kGoOn;
}

void speed_sample(LinkNode& node) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.usage_mu);
  for (auto& [id, u] : s.guest_usage) {
    for (size_t d = 0; d < 2; ++d) {
      u.rate[d] = u.total[d] - u.seen[d];
      u.seen[d] = u.total[d];
    }
  }
}

void pass_recheck(LinkNode& node) {
  GatewaySection& s = section(node);
  const uint64_t now = link_now_ms(node);
  bool rolled = false;
  std::vector<std::string> stopped;
  {
    std::lock_guard lock(s.owner_mu);
    for (Pass& p : s.owner.passes) {
      rolled = period_roll(p, now) || rolled;
      if (pass_state_text(p, s.owner.enabled, now)) stopped.push_back(p.id);
    }
  }
  if (rolled) save_owner(node);
  for (const std::string& id : stopped) kick(node, id);
}

}  // namespace korvel::gw
