// Hardware facts, the battery reading, and the country and network kind of the shared
// settings.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "base/blake3.h"
#include "base/utf8.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/own_record.h"
#include "core/link/settings.h"
#include "core/link/tarni.h"
#include "features/devices/devices_internal.h"

namespace korvel {
namespace {

// Answers what hardware, network link and battery this device has, and writes the country of a
// device and the kind of a local network into the shared settings. For the link and the battery, a
// value reported through DeviceReport wins over what the system says. Probed facts and the link
// kind are cached apart, each with its own lock and time. The two settings writers check their
// input first, change the settings through tarni_change, refresh the own record only when
// something changed, and publish the link state either way.
bool known_link(std::string_view k) { return k == "wired" || k == "wifi" || k == "cellular" || k == "unknown"; }

// Whole seconds since `at`; a clock that reads earlier than `at` counts as fresh.
bool fresh(MonoTime now, MonoTime at, uint64_t keep_s) {
  if (now < at) return true;
  // The division drops the fraction: with keep_s 20, an age of 19.9 s counts as 19 and is fresh,
  // while 20.0 s is not.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - at).count()) < keep_s;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // Text of blanks alone must leave here, since substr throws when it starts at npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

HwFacts hw_probe(LinkNode& node) {
  DevicesState& st = devices_state(node);
  const MonoTime now = node.clock->mono_now();
  // Held through the whole probe, so callers that arrive together wait for one reading and share
  // it instead of each asking the system.
  std::lock_guard lock(st.facts_mu);
  if (st.facts && fresh(now, st.facts_at, kFactsKeepS)) return *st.facts;
  HwFacts f;
  PowerSupplyReading p = st.options.facts->power();
  f.has_battery = p.has_battery;
  f.camera = st.options.facts->cameras() > 0;
  f.link = st.options.facts->default_route_link();
  if (!known_link(f.link)) f.link = "unknown";
  st.facts = f;
  st.facts_at = now;
  return f;
}

std::string hw_link_kind(LinkNode& node) {
  DevicesState& st = devices_state(node);
  {
    std::lock_guard lock(st.report.mu);
    if (st.report.link_override) return *st.report.link_override;
  }
  const MonoTime now = node.clock->mono_now();
  std::lock_guard lock(st.link_mu);
  if (st.link && fresh(now, st.link_at, kLinkKeepS)) return *st.link;
  // hw_probe takes facts_mu while link_mu is held here. Code that needs both must take them in
  // this order, or two threads can block each other.
  std::string kind = hw_probe(node).link;
  st.link = kind;
  st.link_at = now;
  return kind;
}

void hw_set_link_override(LinkNode& node, std::string_view link) { report_link(devices_state(node).report, link); }

void report_link(DeviceReport& report, std::string_view link) {
  std::lock_guard lock(report.mu);
  if (known_link(link)) {
    report.link_override = std::string(link);
  } else {
    report.link_override.reset();
  }
}

std::optional<Battery> battery_state(LinkNode& node) {
  DevicesState& st = devices_state(node);
  {
    std::lock_guard lock(st.report.mu);
    if (st.report.battery) return st.report.battery;
  }
  PowerSupplyReading p = st.options.facts->power();
  if (!p.has_battery) return std::nullopt;
  // A battery whose charge the system does not know stands at the unknown mark, 255, which
  // the cap reads as full.
  return Battery{std::min<uint8_t>(p.percent.value_or(255), 100), p.on_mains};
}

void battery_report(LinkNode& node, bool present, uint64_t percent, bool charging) {
  report_battery(devices_state(node).report, present, percent, charging);
}

void device_report_take(DeviceReport& from, DeviceReport& to) {
  std::optional<std::string> link;
  std::optional<Battery> battery;
  {
    std::lock_guard lock(from.mu);
    link = std::exchange(from.link_override, std::nullopt);
    battery = std::exchange(from.battery, std::nullopt);
  }
  // The first lock is already released, so two calls in opposite directions cannot deadlock. The
  // values wait in the locals in between.
  std::lock_guard lock(to.mu);
  if (link) to.link_override = std::move(link);
  if (battery) to.battery = battery;
}

void report_battery(DeviceReport& report, bool present, uint64_t percent, bool charging) {
  std::lock_guard lock(report.mu);
  if (!present) {
    report.battery.reset();
    return;
  }
  // The cap comes before the narrowing: 300 becomes 100, whereas a cast to uint8_t first would
  // make it 44.
  report.battery = Battery{static_cast<uint8_t>(std::min<uint64_t>(percent, 100)), charging};
}

std::string battery_text(LinkNode& node) {
  auto b = battery_state(node);
  if (!b) return "аккумулятора нет";
  return "аккумулятор " + std::to_string(b->percent) + " %" + (b->on_mains ? ", заряжается" : "") +
         ", от сети: " + (b->on_mains ? "да" : "нет");
}

Status hw_set_place(const Link& node, std::string_view device_id, std::string_view country_in) {
  std::string country = trim(country_in);
  for (char& c : country) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  bool letters = country.size() == 2 && std::all_of(country.begin(), country.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // An empty country passes and is stored like any other value; " ru " has become "RU" by now.
  if (!country.empty() && !letters) return fail(ErrorKind::kInvalid, "код страны — две латинские буквы (ISO 3166)");
  {
    std::lock_guard lock(node->topo_mu);
    auto it = node->topo.find(std::string(device_id));
    if (it == node->topo.end() || it->second.removed) return fail(ErrorKind::kNotFound, "нет такого устройства");
  }
  const std::string id(device_id);
  bool changed = tarni_change(*node, [&](TarniSettings& rec, std::string_view own, uint64_t now) {
    auto& reg = rec.places[id];
    return lww_set(reg, Place{country}, own, now);
  });
  // A write that changed nothing leaves the own record as it is.
  if (changed) refresh_own_record(node);
  publish_link_state(*node);
  return {};
}

std::string lan_net_id(std::string_view salt, std::string_view name) {
  // The line breaks keep the parts apart: salt "ab" with name "c" hashes differently from "a" with
  // "bc". The 16 characters kept are the length lan_set_kind asks of a network id.
  std::string text = "korvel/lan/1\n";
  text.append(salt);
  text.push_back('\n');
  text.append(name);
  return blake3_hex(text).substr(0, 16);
}

Status lan_set_kind(const Link& node, std::string_view net, std::string_view kind, std::string_view name_in) {
  // The cast is needed because isxdigit is undefined for negative char values, which bytes outside
  // ASCII can be.
  bool hex = net.size() == 16 && std::all_of(net.begin(), net.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!hex) return fail(ErrorKind::kInvalid, "сеть не определена");
  if (kind != "ont" && kind != "modem" && kind != "router" && kind != "unknown") {
    return fail(ErrorKind::kInvalid, "неизвестный тип подключения");
  }
  std::string name = utf8_cut(trim(name_in), 40);
  const std::string id(net);
  bool changed = tarni_change(*node, [&](TarniSettings& rec, std::string_view own, uint64_t now) {
    // Must be asked before lans[id], which creates the entry. A new entry is written outright and
    // counts as changed whatever its value; an existing one goes through lww_set.
    bool fresh_entry = !rec.lans.contains(id);
    auto& reg = rec.lans[id];
    LanInfo info{std::string(kind), name};
    if (fresh_entry) {
      reg.value = info;
      reg.ver = next_ver(reg.ver, now);
      reg.by = std::string(own);
      return true;
    }
    return lww_set(reg, info, own, now);
  });
  if (changed) refresh_own_record(node);
  publish_link_state(*node);
  return {};
}

}  // namespace korvel
