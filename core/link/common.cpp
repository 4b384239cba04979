/*
 * Gathers the helpers that other link code calls to send events to the interface, name devices,
 * judge their kind and state, and find addresses and connection slots. Most of them read a table
 * of the node: the paired peers, the device map, the freshness stamps or the slots. A table is
 * read under its own mutex, and what leaves is a copy or a shared pointer, so callers hold no lock
 * afterwards. No function here holds two of these mutexes together, which leaves no lock order to
 * keep.
 */
#include "core/link/common.h"

#include <fmt/format.h>

#include <chrono>

#include "base/json.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/environment.h"
#include "core/link/seams.h"
#include "core/vault.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr auto kFreshFor = std::chrono::seconds(15);

// Decodes one UTF-8 character at `i` of valid text; returns the code point and advances.
char32_t next_code_point(std::string_view s, size_t& i) {
  // The text must be valid UTF-8, because the lead byte alone sets the length. The letter П is D0
  // 9F: D0 means two bytes and leaves 0x10 under the mask 0x1F, then 0x10 shifted by 6 with 0x1F
  // added gives U+041F.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x3F >> (len - 1));
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

bool kind_is_stationary(std::string_view kind) { return kind == "nas" || kind == "server" || kind == "desktop"; }

// ---- events ------------------------------------------------------------------------------------

void emit_ui_event(LinkNode& node, Json value) { node.sink.emit(json::dump_compact(value)); }

void emit_toast(LinkNode& node, std::string_view text) {
  emit_ui_event(node, Json{{"type", "toast"}, {"text", std::string(text)}});
}

void emit_toast(LinkNode& node, std::string_view text, std::string_view about) {
  emit_ui_event(node, Json{{"about", std::string(about)}, {"type", "toast"}, {"text", std::string(text)}});
}

// Takes a weak handle so that a late task can log without prolonging the node's life; once the
// node is gone the text is dropped.
void node_log(const std::weak_ptr<LinkNode>& node, std::string_view text) {
  if (Link n = node.lock()) n->env->log(text);
}

void emit_error(LinkNode& node, std::string_view text) {
  emit_ui_event(node, Json{{"type", "error"}, {"text", std::string(text)}});
}

// The diagnostic log gets the error with its whole chain, the user only its top message. An empty
// context leaves out the prefix and its colon in both.
void emit_failure(LinkNode& node, std::string_view context, const Error& e) {
  if (context.empty()) {
    node.env->log(fmt::format("link: {:#}", e));
    emit_error(node, e.message());
    return;
  }
  node.env->log(fmt::format("link: {}: {:#}", context, e));
  emit_error(node, fmt::format("{}: {}", context, e.message()));
}

// ---- ids and names -----------------------------------------------------------------------------

std::string own_id(const LinkNode& node) { return node.endpoint.node_id().to_hex(); }

std::string device_name(const LinkNode& node) { return node.name_cell->get(); }

std::string short_id(std::string_view id) { return utf8_cut(id, 10) + "…"; }

// Asks three tables in turn, each lock released before the next is taken. An empty name in the
// first two falls through to the next table; the shortened id is used when no peer has the id
// either.
std::string device_name_of(LinkNode& node, std::string_view id) {
  std::string key(id);
  {
    std::lock_guard lock(node.tarni_mu);
    auto it = node.tarni.names.find(key);
    if (it != node.tarni.names.end() && !it->second.value.empty()) return it->second.value;
  }
  {
    std::lock_guard lock(node.topo_mu);
    auto it = node.topo.find(key);
    if (it != node.topo.end() && !it->second.name.empty()) return it->second.name;
  }
  {
    std::lock_guard lock(node.peers_mu);
    for (const Peer& p : node.peers) {
      if (p.id == id) return p.name;
    }
  }
  return short_id(id);
}

// The result keeps the order of the input, own devices first and storage nodes after them, so
// names can be matched to ids by position.
std::vector<std::string> names_for_ids(LinkNode& node, const std::vector<std::string>& own_ids,
                                       const std::vector<std::string>& node_ids) {
  std::vector<std::string> out;
  out.reserve(own_ids.size() + node_ids.size());
  for (const auto& id : own_ids) out.push_back(device_name_of(node, id));
  for (const auto& id : node_ids) out.push_back(storage_node_label(node, id));
  return out;
}

Json device_names_json(LinkNode& node, const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(Json{{"id", id}, {"name", device_name_of(node, id)}});
  return out;
}

// ---- own devices and the device map ------------------------------------------------------------

bool is_own_device(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.peers_mu);
  for (const Peer& p : node.peers) {
    if (p.id == id) return true;
  }
  return false;
}

// A device missing from the map counts as not removed, so a paired device without a record there
// is still live.
bool device_removed(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  return it != node.topo.end() && it->second.removed;
}

bool is_live_own_device(LinkNode& node, std::string_view id) {
  return is_own_device(node, id) && !device_removed(node, id);
}

// The ids are copied under the peers' lock, which is released before the map is locked for the
// filtering.
std::vector<std::string> live_own_device_ids(LinkNode& node) {
  std::vector<std::string> out = own_device_ids(node);
  std::lock_guard lock(node.topo_mu);
  std::erase_if(out, [&](const std::string& id) {
    auto it = node.topo.find(id);
    return it != node.topo.end() && it->second.removed;
  });
  return out;
}

std::vector<std::string> own_device_ids(LinkNode& node) {
  std::lock_guard lock(node.peers_mu);
  std::vector<std::string> out;
  out.reserve(node.peers.size());
  for (const Peer& p : node.peers) out.push_back(p.id);
  return out;
}

std::vector<DevRec> topo_snapshot(LinkNode& node) {
  std::lock_guard lock(node.topo_mu);
  std::vector<DevRec> out;
  out.reserve(node.topo.size());
  for (const auto& [id, rec] : node.topo) out.push_back(rec);
  return out;
}

Sec sec_copy(LinkNode& node) {
  std::lock_guard lock(node.sec_mu);
  return node.sec;
}

// ---- kinds -------------------------------------------------------------------------------------

std::string device_kind_current(const Sec& sec, bool headless) {
  if (headless) {
    // An unset platform kind equals neither word, so the dereference happens only with a value.
    // Any other kind on a headless device becomes "server".
    if (sec.platform_kind == "nas" || sec.platform_kind == "server") return *sec.platform_kind;
    return "server";
  }
  return hw_has_battery() ? "laptop" : "desktop";
}

bool sec_kind_is_stationary(const Sec& sec, bool headless) {
  return kind_is_stationary(device_kind_current(sec, headless));
}

bool this_device_is_stationary(LinkNode& node) { return sec_kind_is_stationary(sec_copy(node), node.env->headless()); }

// Unlike the check for removal, an unknown device answers false here: without a live record its
// kind can't be relied on.
bool device_is_stationary(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  return it != node.topo.end() && !it->second.removed && kind_is_stationary(it->second.kind);
}

bool device_is_headless(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  return it != node.topo.end() && !it->second.removed && it->second.headless;
}

// This device is judged from its own settings first, so the answer can be true even with an empty
// map.
bool any_stationary_device(LinkNode& node) {
  if (this_device_is_stationary(node)) return true;
  std::lock_guard lock(node.topo_mu);
  for (const auto& [id, rec] : node.topo) {
    if (!rec.removed && kind_is_stationary(rec.kind)) return true;
  }
  return false;
}

// ---- time, paths and connections ---------------------------------------------------------------

uint64_t link_now_ms(const LinkNode& node) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(node.clock->wall_now().time_since_epoch()).count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative value into a huge one.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Only the selected path is described; while none is selected the text is empty.
std::string conn_path_text(const p2p::Connection& conn) {
  for (const p2p::PathInfo& p : conn.paths()) {
    if (!p.selected) continue;
    return std::holds_alternative<p2p::PathInfo::Relay>(p.kind) ? "через relay" : "напрямую";
  }
  return "";
}

std::string clean_file_name(std::string_view name) {
  std::string s = utf8_sanitize(name);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    // Judged by code point, not by byte: the bytes 80 to 9F also occur inside ordinary letters,
    // such as the second byte of П. A control character of two bytes becomes a single underscore.
    if (cp == U'/' || cp == U'\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += '_';
    } else {
      out.append(s, start, i - start);
    }
  }
  // These names would mean no file or a directory. Only the whole name is tested, so "a..b" stays,
  // while "../x" has already become ".._x".
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

bool device_fresh(LinkNode& node, std::string_view id) {
  MonoTime now = node.clock->mono_now();
  std::lock_guard lock(node.fresh_mu);
  auto it = node.fresh.find(std::string(id));
  if (it == node.fresh.end()) return false;
  // The time was read before the lock, so another thread may have stamped a later one meanwhile;
  // that counts as fresh.
  if (it->second > now) return true;
  // Whole seconds are compared: 14.9 s is cut to 14 and still fresh, 15.0 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kFreshFor;
}

void device_fresh_stamp(LinkNode& node, std::string_view id) {
  MonoTime now = node.clock->mono_now();
  std::lock_guard lock(node.fresh_mu);
  node.fresh[std::string(id)] = now;
}

std::shared_ptr<ConnSlot> conn_slot(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.slots_mu);
  // The lookup inserts an empty pointer for a new id, and it is filled under the same lock, so
  // simultaneous callers for one device share one slot.
  auto& slot = node.slots[std::string(id)];
  if (!slot) slot = std::make_shared<ConnSlot>();
  return slot;
}

Result<p2p::NodeAddr> own_device_addr(LinkNode& node, std::string_view id) {
  // The removal check lives only here; paired_device_addr also answers for a removed device that
  // is still among the peers.
  if (device_removed(node, id)) return fail(ErrorKind::kDenied, "{}", kRemovedDeviceRefusal);
  return paired_device_addr(node, id);
}

Result<p2p::NodeAddr> paired_device_addr(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.peers_mu);
  const Peer* peer = nullptr;
  for (const Peer& p : node.peers) {
    if (p.id == id) {
      peer = &p;
      break;
    }
  }
  if (!peer) return fail(ErrorKind::kDenied, "нет прямой связи с устройством");
  if (!peer->ticket.empty()) {
    auto addr = p2p::Ticket::parse(peer->ticket);
    // A ticket of another device never stands for this one.
    if (addr && addr->id.to_hex() == peer->id) return std::move(*addr);
  }
  // Reached when the ticket is empty, unreadable or for another id. The address then carries the
  // key alone, with no hint of where the device is.
  auto key = p2p::NodeId::parse(peer->id);
  if (!key) return fail(ErrorKind::kInvalid, "ключ устройства: {}", key.error());
  return p2p::NodeAddr{*key, std::nullopt, {}};
}

// The whole chain goes into the message: callers show only the top line.
Error err_connect(Error cause) { return Error::make(cause.kind(), "соединение: {:#}", cause); }

}  // namespace korvel
