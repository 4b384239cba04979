// The terminal section: access switches, admission, the session tables, the state the
// user interface and the title bar show, and the ends of sessions.
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "core/link/device_names.h"
#include "core/link/loaders.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/own_record.h"
#include "core/link/ui_events.h"
#include "features/notify/notify.h"
#include "features/terminal/terminal_internal.h"

namespace korvel {

using Json = nlohmann::json;

// ---- section ------------------------------------------------------------------------------------

TermSection& term_section(LinkNode& node) { return node.feature<TermSection>(); }

// Whatever keeps the file from reading as the switches, all four are off and nothing is
// said: the file is left as it is, and the next switch rewrites it whole.
Access term_access_load(const std::filesystem::path& path) {
  auto text = state_file_text(path);
  if (!text || !*text) return Access{};
  Result<Access> access = access_from_text(**text);
  return access ? *access : Access{};
}

std::string term_new_sid(LinkNode& node) {
  std::vector<uint8_t> bytes = node.env->random()->bytes(8);
  return hex_encode(bytes);
}

bool term_headless(LinkNode& node) { return node.env->headless(); }

bool term_is_own_device(LinkNode& node, std::string_view id) {
  if (!is_own_device(node, id)) return false;
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  return it == node.topo.end() || !it->second.removed;
}

namespace {
bool device_locked(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  return it != node.topo.end() && it->second.locked;
}
}  // namespace

std::string term_admit_peer(LinkNode& node, std::string_view peer, std::string_view proto) {
  // A locked device cannot prove that its user is the owner at the keyboard: it gets no
  // shell here, though a shell there may still be opened from this device.
  if (!term_is_own_device(node, peer) || device_locked(node, peer)) return "not_own";
  if (proto != "ssh" || term_headless(node)) return "unsupported";
  TermSection& t = term_section(node);
  std::lock_guard lock(t.access_mu);
  if (!t.access.ssh) return "disabled";
  return "";
}

std::string connect_refusal_text(std::string_view reason) {
  if (reason == "not_own") return "устройство не принимает подключения от этого устройства";
  if (reason == "unsupported") return "это устройство не принимает такие подключения";
  if (reason == "disabled") {
    return "на этом устройстве входящий доступ по SSH выключен — включите его там: Терминал → «Входящий доступ»";
  }
  return "устройство отказало в подключении";
}

void term_in_add(LinkNode& node, TermInEntry entry) {
  TermSection& t = term_section(node);
  std::lock_guard lock(t.in_mu);
  std::string sid = entry.session.sid;
  t.in[sid] = std::move(entry);
}

bool term_in_remove(LinkNode& node, const std::string& sid) {
  TermSection& t = term_section(node);
  std::lock_guard lock(t.in_mu);
  return t.in.erase(sid) > 0;
}

std::vector<TermSess> term_in_sessions(LinkNode& node) {
  TermSection& t = term_section(node);
  std::lock_guard lock(t.in_mu);
  std::vector<TermSess> out;
  for (const auto& [sid, e] : t.in) out.push_back(e.session);
  return out;
}

Status term_send_control(LinkNode& node, const std::string& sid, TermControl item) {
  TermSection& t = term_section(node);
  std::lock_guard lock(t.out_mu);
  auto it = t.out.find(sid);
  if (it == t.out.end() || !it->second.control->send(std::move(item))) {
    return fail(ErrorKind::kNotFound, "{}", kTermClosed);
  }
  return {};
}

void term_session_ended(const Link& node, const std::string& sid, const Status& outcome) {
  TermSection& t = term_section(*node);
  std::shared_ptr<TermChannel> control;
  {
    std::lock_guard lock(t.out_mu);
    if (auto it = t.out.find(sid); it != t.out.end()) {
      control = it->second.control;
      t.out.erase(it);
    }
  }
  if (control) control->close_senders();
  std::string text = outcome ? "" : outcome.error().long_text();
  if (!text.empty()) node->env->log(fmt::format("term: сессия {}: {}", sid, text));
  emit_ui_event(*node, Json{{"type", "term"}, {"kind", "closed"}, {"sid", sid}, {"error", text}});
  term_publish_state(node);
}

namespace {
uint64_t since_of(const Json& o) {
  auto it = o.find("since");
  if (it == o.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}
}  // namespace

Json term_sessions_json(LinkNode& node) {
  TermSection& t = term_section(node);
  std::vector<Json> list;
  // The peers are named once the list's lock is let go, so that nothing waits for the
  // tree's lock (naming takes it) while holding this one.
  for (const TermSess& e : term_in_sessions(node)) {
    list.push_back(Json{{"sid", e.sid},
                        {"dir", "in"},
                        {"proto", e.proto},
                        {"peer", e.peer},
                        {"name", device_name_of(node, e.peer)},
                        {"since", e.since}});
  }
  {
    std::lock_guard lock(t.out_mu);
    for (const auto& [sid, e] : t.out) {
      Json o = e.info;
      o["sid"] = sid;
      o["dir"] = "out";
      list.push_back(std::move(o));
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return since_of(a) < since_of(b); });
  Json sessions = Json::array();
  for (auto& o : list) sessions.push_back(std::move(o));
  return Json{{"sessions", std::move(sessions)}};
}

Json term_state_json(LinkNode& node) {
  Access a;
  {
    TermSection& t = term_section(node);
    std::lock_guard lock(t.access_mu);
    a = t.access;
  }
  return Json{{"type", "term"},
              {"kind", "state"},
              {"accept", !term_headless(node)},
              {"access", Json{{"ssh", a.ssh}, {"rdp", a.rdp}, {"vnc", a.vnc}, {"web", a.web}}},
              {"sessions", term_sessions_json(node)["sessions"]}};
}

void term_publish_state(const Link& node) {
  emit_ui_event(*node, term_state_json(*node));
  refresh_own_record(node);
  badges_write(node);
}

size_t term_close_incoming(LinkNode& node, std::string_view peer, std::string_view proto, std::string_view reason) {
  TermSection& t = term_section(node);
  std::vector<TermInEntry> taken;
  {
    std::lock_guard lock(t.in_mu);
    for (auto it = t.in.begin(); it != t.in.end();) {
      bool match = (peer.empty() || it->second.session.peer == peer) &&
                   (proto.empty() || it->second.session.proto == proto);
      if (match) {
        taken.push_back(std::move(it->second));
        it = t.in.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : taken) {
    if (e.connection) e.connection->close(0, reason);
  }
  return taken.size();
}

namespace {

// Close goes to every outgoing session that `pick` names; one whose task has ended is
// passed over.
template <typename Pick>
void post_close(TermSection& t, Pick pick) {
  std::lock_guard lock(t.out_mu);
  for (auto& [sid, e] : t.out) {
    if (pick(e.info)) (void)e.control->send(TermControl{TermControl::Kind::kClose, {}, 0, 0});
  }
}

std::optional<std::string> node_of(const Json& info) {
  auto it = info.find("node");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Every terminal session ends, those with SSH hosts too: the device of each incoming
// session is revoked in turn, then every live outgoing session gets Close.
void term_close_all(const Link& node) {
  TermSection& t = term_section(*node);
  std::vector<std::string> peers;
  {
    std::lock_guard lock(t.in_mu);
    for (const auto& [sid, e] : t.in) peers.push_back(e.session.peer);
  }
  for (const std::string& peer : peers) {
    if (!peer.empty()) term_close_revoked(node, peer);
  }
  post_close(t, [](const Json&) { return true; });
}

}  // namespace

void term_close_revoked(const Link& node, std::string_view device_id) {
  if (device_id.empty()) {
    term_close_all(node);
    return;
  }
  size_t closed = term_close_incoming(*node, device_id, "", "revoked");
  TermSection& t = term_section(*node);
  post_close(t, [device_id](const Json& info) { return node_of(info) == device_id; });
  if (closed == 0) return;
  node->env->journal("security", "Терминал: сессии отозванного устройства закрыты", short_id(device_id));
  term_publish_state(node);
}

}  // namespace korvel
