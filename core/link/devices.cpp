/*
 * Keeps the map of device records and the list of paired peers in step between own devices, and
 * draws the QR codes that pair a new one. Records from another device enter through topo_serve and
 * topo_merge, and a change is saved and pushed on to the rest; a removal made here starts in
 * device_remove_task and leaves through the same push. A removed device is sent its tombstone
 * alone, and topo_push_due, removed_device_note and removed_device_settled share the delivery
 * state of that tombstone in tombstones_out, under the same mutex as the map.
 */
#include "core/link/devices.h"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/dropped.h"
#include "base/fs.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/journal.h"
#include "core/link/device_names.h"
#include "core/link/link_conn.h"
#include "core/link/link_state.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/pairing.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "platform/p2p/ticket.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// How many direct addresses a QR ticket carries, so that the code stays easy to scan.
constexpr std::size_t kQrTicketAddrs = 4;
// The module size and quiet zone of the QR image, in pixels and modules.
// A code is drawn at least this wide, whatever its version, so that a camera across the room reads it.
constexpr int kQrMinSidePx = 260;
constexpr int kQrQuietModules = 4;

// A name from the device tree made safe for a journal line, a toast or a log line.
std::string safe_name(LinkNode& node, std::string_view id) {
  return clean_peer_text(device_name_of(node, id), kPeerNameMax);
}

// Sends the removed device its tombstone; a failure is one log line.
asio::awaitable<void> tell_removed(Link node, std::string device, DevRec tomb) {
  Json request = topo_request_json({tomb});
  // This path does not ask topo_push_due first: the device has just spoken to us, so it is told
  // even when an earlier tombstone was already taken. The outcome is still noted, so that later
  // pushes know of it.
  auto told = co_await own_device_request_within(node, device, std::move(request), kRemovedTellLimit);
  removed_device_note(*node, device, {tomb}, told);
  if (told) co_return;
  node->env->log(fmt::format("link: удалённому {} не сообщено: {:#}", short_id(device), told.error()));
}

}  // namespace

std::string qr_ticket_text(const p2p::NodeAddr& full) {
  p2p::NodeAddr addr = full;
  // The cut keeps the head of the list: of six direct addresses the first four stay, and a shorter
  // list goes out whole.
  if (addr.direct.size() > kQrTicketAddrs) addr.direct.resize(kQrTicketAddrs);
  return p2p::Ticket::format(addr);
}

std::string new_pairing_code() {
  std::array<uint8_t, 16> raw{};
  random_bytes(raw);
  return hex_encode(raw);
}

// ---- the device map -------------------------------------------------------------------------

bool topo_merge(LinkNode& node, const std::vector<DevRec>& recs, std::string_view from,
                const std::vector<std::string>& repaired) {
  const std::string me = own_id(node);
  const bool from_own_device = !from.empty();
  // Read before the map's lock: the test takes it itself.
  const bool from_live = from_own_device && is_live_own_device(node, from);
  // A tombstone ends only on the word of a live own device about another one. A device that lists
  // itself in `repaired` gains nothing, because its own id is excluded here.
  auto paired_again = [&](const DevRec& rec) {
    return from_live && rec.id != from && std::find(repaired.begin(), repaired.end(), rec.id) != repaired.end();
  };
  bool changed = false;
  bool removed_here = false;
  bool left_stealth = false;
  std::vector<std::string> tombstones;
  {
    std::lock_guard lock(node.topo_mu);
    for (const DevRec& rec : recs) {
      if (rec.id.empty()) continue;
      auto it = node.topo.find(rec.id);
      // Equal stamps lose: with 7 stored, an incoming 7 is skipped and an 8 is taken. This is also
      // what stops pushes from circling, since a record seen twice changes nothing the second
      // time.
      const bool newer = it == node.topo.end() || rec.ver > it->second.ver;
      if (rec.id == me) {
        // Our own record is ours alone; a copy can only tell us we were removed. From an
        // own device its tombstone counts whatever its stamp: ours rises at every start
        // and must not outrun a removal made while we were away.
        if (rec.removed && (newer || from_own_device)) removed_here = true;
        continue;
      }
      if (!newer) continue;
      // A removal is final: only a new pairing brings the device back.
      if (it != node.topo.end() && it->second.removed && !rec.removed) {
        // Remembering the id makes this device name it in its own pushes too (topo_push_json);
        // otherwise the devices further on would keep their tombstone and drop the live record.
        if (!paired_again(rec)) continue;
        node.repaired.insert(rec.id);
      }
      // This must be read before the assignment below, which overwrites the record that `it`
      // points to.
      if (it != node.topo.end() && it->second.stealth && !rec.stealth && !rec.removed) left_stealth = true;
      node.topo[rec.id] = rec;
      changed = true;
      if (rec.removed) {
        // A fresh removal cancels an earlier pairing mark, so that a later push does not vouch for
        // a device that is gone again.
        node.repaired.erase(rec.id);
        tombstones.push_back(rec.id);
      }
    }
  }
  // The ids were only collected inside the loop, because ending sessions emits an event and that
  // must not happen while the map is locked.
  for (const auto& id : tombstones) {
    end_device_sessions(node, id);
    conn_close_device(node.shared_from_this(), id);
  }
  // Our own removal takes precedence over whatever else the batch changed: on_removed_elsewhere
  // empties the map down to our own record and saves it itself, so the ordinary save below is
  // skipped.
  if (removed_here) {
    on_removed_elsewhere(node.shared_from_this());
    return true;
  }
  if (changed) topo_save(node);
  // While the old record said stealth mode, this device refused its own checks of that
  // one: the device that left the mode is checked now, not a round later.
  if (left_stealth) node.connector_wake.notify_one();
  return changed;
}

void removed_device_refused(LinkNode& node, std::string_view id, std::string_view what) {
  const std::string device(id);
  node.env->journal_repeat(
      "security", fmt::format("Отклонён запрос «{}» удалённого устройства «{}»", what, safe_name(node, device)),
      short_id(device), fmt::format("removed:{}:{}", device, what), kJournalRepeatWindow);
}

std::optional<DevRec> tombstone_of(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  if (it == node.topo.end() || !it->second.removed) return std::nullopt;
  return it->second;
}

// Example: a tombstone with version 12 is due once; while it is under way, or after 12 was taken,
// the answer is false. A later removal stamped 15 no longer equals taken_ver and is due again. A
// device without a record counts as live.
bool topo_push_due(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  if (it == node.topo.end() || !it->second.removed) return true;
  LinkNode::TombstoneOut& out = node.tombstones_out[it->first];
  if (out.taken_ver == it->second.ver || out.sending) return false;
  // Whoever gets true here for a removed device must end in removed_device_note, or the mark stays
  // and blocks the pushes that follow.
  out.sending = true;
  return true;
}

void removed_device_note(LinkNode& node, std::string_view id, const std::vector<DevRec>& sent,
                         const Result<Json>& outcome) {
  const bool tombstone = sent.size() == 1 && sent.front().id == id && sent.front().removed;
  // A refusal counts as an answer, because it proves that the request arrived; a time-out or a
  // lost connection does not.
  const bool answered = outcome || outcome.error().is(ErrorKind::kRefused);
  std::lock_guard lock(node.topo_mu);
  auto out = node.tombstones_out.find(std::string(id));
  if (out == node.tombstones_out.end()) {
    // Without an entry there is no mark to clear, so one is created only when there is a delivery
    // to record. That happens when the tombstone went out through tell_removed rather than through
    // a push.
    if (!tombstone || !answered) return;
    out = node.tombstones_out.emplace(std::string(id), LinkNode::TombstoneOut{}).first;
  }
  // The mark is cleared whatever the outcome, which lets the next push try again after a failure.
  out->second.sending = false;
  auto it = node.topo.find(std::string(id));
  // A newer record of it came meanwhile: that one has yet to reach it.
  if (tombstone && answered && it != node.topo.end() && it->second.removed && it->second.ver == sent.front().ver)
    out->second.taken_ver = it->second.ver;
}

bool removed_device_settled(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  if (it == node.topo.end() || !it->second.removed) return false;
  auto out = node.tombstones_out.find(it->first);
  return out != node.tombstones_out.end() && out->second.taken_ver == it->second.ver;
}

void removed_device_tell(LinkNode& node, std::string_view id) {
  const std::string device(id);
  std::optional<DevRec> tomb = tombstone_of(node, device);
  if (!tomb) return;
  const MonoTime now = node.clock->mono_now();
  {
    std::lock_guard lock(node.incoming_mu);
    auto it = node.removed_told.find(device);
    // The check and the new stamp share one lock, so two requests arriving together start one
    // send. A device that asks at 0, 4 and 10 seconds is told at 0 and at 10. The stamp is set
    // before the send, so a failed one waits out the interval as well.
    if (it != node.removed_told.end() && now - it->second < kRemovedTellEvery) return;
    // The table is emptied as a whole when full, which bounds its memory; the price is that some
    // devices may be told again before their interval is over.
    if (node.removed_told.size() >= kRemovedToldMax) node.removed_told.clear();
    node.removed_told[device] = now;
  }
  // It asks as if still ours, so it has not learned yet: hand it its tombstone.
  spawn(node.executor, tell_removed(node.shared_from_this(), device, std::move(*tomb)), "link removed tell");
}

void topo_remove(LinkNode& node, std::string_view id) {
  {
    std::lock_guard lock(node.topo_mu);
    auto it = node.topo.find(std::string(id));
    if (it == node.topo.end() || !it->second.removed) return;
    node.topo.erase(it);
    node.tombstones_out.erase(std::string(id));
    // From now on pushes vouch for this device, which lets the other own devices end their
    // tombstones when its live record reaches them.
    node.repaired.insert(std::string(id));
  }
  topo_save(node);
}

void topo_save(LinkNode& node) {
  // The writer is given a function rather than finished text, so the snapshot is taken when the
  // writer calls for it and not before.
  Status s = state_file_save(node.data_dir / "link_topo.json", [&node] { return topo_to_text(topo_snapshot(node)); });
  if (!s) node.env->log(fmt::format("link: link_topo.json не записан: {:#}", s.error()));
  // Subscribers are told even when the write failed, since the map in memory is what they go by.
  node.emit(TopoSaved{});
}

void peers_save(LinkNode& node) {
  // Through the serialising writer: two saves at once must not land the older list last.
  Status s = state_file_save(node.data_dir / "link_peers.json", [&node] {
    std::lock_guard lock(node.peers_mu);
    return peers_to_text(node.peers);
  });
  if (!s) node.env->log(fmt::format("link: link_peers.json не записан: {:#}", s.error()));
}

// ---- pushes ---------------------------------------------------------------------------------

Json topo_request_json(const std::vector<DevRec>& recs) {
  Json list = Json::array();
  for (const DevRec& r : recs) list.push_back(Json(devrec_to_value(r)));
  return Json{{"t", "topo"}, {"recs", std::move(list)}};
}

std::vector<DevRec> topo_recs_for(const std::vector<DevRec>& recs, std::string_view device_id) {
  for (const DevRec& r : recs) {
    // A removed device learns nothing about the others this way, and its own tombstone is enough
    // for its topo_merge to notice the removal.
    if (r.id == device_id && r.removed) return {r};
  }
  return recs;
}

void push_topo(LinkNode& node, std::optional<std::string> except) {
  std::vector<DevRec> recs = topo_snapshot(node);
  Link self = node.shared_from_this();
  for (const std::string& id : own_device_ids(node)) {
    // This test has to come before topo_push_due, which marks a tombstone as on its way: a device
    // marked and then skipped would never have the mark cleared.
    if (except && id == *except) continue;
    if (!topo_push_due(node, id)) continue;
    spawn(node.executor, push_topo_to(self, topo_recs_for(recs, id), id), "link topo push");
  }
}

Json topo_push_json(LinkNode& node, const std::vector<DevRec>& recs) {
  Json request = topo_request_json(recs);
  Json repaired = Json::array();
  {
    std::lock_guard lock(node.topo_mu);
    for (const DevRec& r : recs) {
      // Example: with A and C live, B a tombstone and only A marked as paired again, the member
      // becomes ["A"]. With no such device it is left out altogether.
      if (!r.removed && node.repaired.contains(r.id)) repaired.push_back(r.id);
    }
  }
  if (!repaired.empty()) request["repaired"] = std::move(repaired);
  return request;
}

asio::awaitable<void> push_topo_to(Link node, std::vector<DevRec> recs, std::string device_id) {
  Json request = topo_push_json(*node, recs);
  auto answer = co_await own_device_request_within(node, device_id, std::move(request), kTopoPushLimit);
  // Noted before the answer is looked at, because a failed push must release the mark that
  // topo_push_due set.
  removed_device_note(*node, device_id, recs, answer);
  if (answer) co_return;
  node->env->log(fmt::format("link: дерево для {} не отправлено: {:#}", short_id(device_id), answer.error()));
}

Json topo_serve(LinkNode& node, std::string_view from_id, const Json& request) {
  if (!request.is_object() || !request.contains("recs")) return Json{{"ok", true}};
  auto recs = devrecs_from_value(request.at("recs"));
  if (!recs) return Json{{"ok", true}};
  std::vector<std::string> repaired;
  if (auto it = request.find("repaired"); it != request.end() && it->is_array()) {
    for (const Json& id : *it) {
      // An id without a record in the same request has no effect in topo_merge, so more ids than
      // records are not worth keeping; the limit also bounds what a request can make us store.
      if (repaired.size() >= recs->size()) break;
      if (id.is_string()) repaired.push_back(id.get<std::string>());
    }
  }
  if (topo_merge(node, *recs, from_id, repaired)) {
    publish_link_state(node);
    // The sender already has these records and is left out. The others pass them on in turn until
    // each merge reports no change.
    push_topo(node, std::string(from_id));
  }
  return Json{{"ok", true}};
}

// ---- removal --------------------------------------------------------------------------------

asio::awaitable<void> device_remove_task(Link node, std::string device_id) {
  if (device_id == own_id(*node)) {
    emit_error(*node, "это устройство нельзя убрать отсюда — уберите его с другого устройства");
    co_return;
  }
  DevRec tomb;
  {
    std::lock_guard lock(node->topo_mu);
    // Indexing creates the record when the map has none, so removing a device unknown to the tree
    // still leaves a tombstone to spread.
    DevRec& rec = node->topo[device_id];
    rec.id = device_id;
    rec.removed = true;
    node->repaired.erase(device_id);
    // The stamp must exceed the old one, or the other devices would ignore the tombstone as not
    // newer.
    rec.ver = next_ver(rec.ver, link_now_ms(*node));
    tomb = rec;
  }
  topo_save(*node);
  node->env->journal("device", fmt::format("Устройство «{}» убрано из дерева", safe_name(*node, device_id)), "");
  // A paired device is told first and forgotten afterwards, as forgetting drops its peer entry and
  // closes the connection the request needs. The wait is bounded, so an unreachable device delays
  // its removal but cannot prevent it.
  if (is_own_device(*node, device_id)) {
    Json request = topo_request_json({tomb});
    auto sent = own_device_request(node, device_id, std::move(request));
    drop_failure(*node->env, co_await with_timeout(std::move(sent), kRemovedTellLimit),
                 "устройство убрано здесь и без его ответа");
    peer_forget(node, device_id);
  }
  conn_close_device(node, device_id);
  publish_link_state(*node);
  push_topo(*node);
}

void on_removed_elsewhere(const Link& node) {
  node->env->log("link: это устройство убрано из дерева на другом устройстве — связи сброшены");
  close_device_sessions(*node);
  node->env->journal("device", "Это устройство убрано из дерева на другом устройстве — связи сброшены", "");
  // Taken before the peer list is emptied, because the connections to these devices are closed
  // further down.
  std::vector<std::string> former = own_device_ids(*node);
  {
    std::lock_guard lock(node->peers_mu);
    node->peers.clear();
  }
  {
    std::lock_guard lock(node->status_mu);
    node->status.clear();
  }
  const std::string me = own_id(*node);
  const uint64_t now = link_now_ms(*node);
  {
    std::lock_guard lock(node->topo_mu);
    node->tombstones_out.clear();
    // Tombstones go along with the live records, and our own record stays if there is one. erase
    // returns the next position, so the loop advances by hand only in the branch that keeps a
    // record.
    for (auto it = node->topo.begin(); it != node->topo.end();) {
      if (it->first == me) {
        it->second.parent.clear();
        it->second.ver = next_ver(it->second.ver, now);
        ++it;
      } else {
        it = node->topo.erase(it);
      }
    }
  }
  // The devices that removed us must not keep a way in through a cached connection.
  for (const auto& id : former) conn_close_removed(node, id);
  peers_save(*node);
  topo_save(*node);
  emit_toast(*node, "Это устройство отключено от остальных");
  publish_link_state(*node);
  node->emit(OwnerLost{});
}

// The device map is left alone, so the tombstone written by device_remove_task survives the
// forgetting.
void peer_forget(const Link& node, std::string_view device_id) {
  {
    std::lock_guard lock(node->peers_mu);
    std::erase_if(node->peers, [&](const Peer& p) { return p.id == device_id; });
  }
  end_device_sessions(*node, device_id);
  {
    std::lock_guard lock(node->status_mu);
    node->status.erase(std::string(device_id));
  }
  conn_close_removed(node, std::string(device_id));
  peers_save(*node);
}

// ---- the pairing QR -------------------------------------------------------------------------

Result<std::string> qr_svg(std::string_view text) {
  std::string input(text);
  // Version 0 lets the library choose the smallest code that holds the text at error correction
  // level M.
  QRcode* code = QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M);
  if (code == nullptr) {
    return fail(ErrorKind::kInvalid, "код не построен ({})", errno != 0 ? std::strerror(errno) : "нет данных");
  }
  std::unique_ptr<QRcode, void (*)(QRcode*)> owned(code, QRcode_free);
  const int w = code->width;
  const int across = w + 2 * kQrQuietModules;
  // Rounds up, so that the image is never narrower than the minimum. A code of 21 modules is 29
  // across with its margins, which gives 9 pixels per module and a side of 261; one of 177 modules
  // gets 2 pixels and a side of 370. Whole pixels keep the edges sharp.
  const int px = std::max(1, (kQrMinSidePx + across - 1) / across);
  const int side = across * px;
  std::string path;
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      // The lowest bit of a module byte says whether it is dark; the library uses the other bits
      // for its own marks.
      if ((code->data[y * w + x] & 1) == 0) continue;
      // Each dark module is a closed square in one shared path. At 9 pixels per module the top
      // left one becomes M36,36h9v9h-9z.
      path += fmt::format("M{},{}h{}v{}h-{}z", (x + kQrQuietModules) * px, (y + kQrQuietModules) * px, px, px, px);
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"{1}\"/></svg>",
      side, path);
}

asio::awaitable<void> pair_qr_task(Link node) {
  p2p::Endpoint endpoint = node->endpoint;
  (void)co_await endpoint.wait_online(kQrOnlineWait);
  const p2p::NodeAddr addr = endpoint.node_addr();
  node->env->log(fmt::format("link: тикет для QR: {}", addr));
  std::string code = new_pairing_code();
  {
    std::lock_guard lock(node->pairing_mu);
    // The slot is filled before the ticket is shown, so the code is already in place when somebody
    // scans it.
    node->pairing = PairingCode{code, node->clock->mono_now()};
  }
  // The endpoint's own ticket, every direct address it knows: the paired device keeps it
  // as the way to reach this one.
  std::string ticket = fmt::format("{}?pair={}", p2p::Ticket::format(addr), code);
  auto svg = qr_svg(ticket);
  if (!svg) {
    emit_failure(*node, "QR", svg.error());
    co_return;
  }
  emit_ui_event(*node, Json{{"type", "link"}, {"kind", "ticket"}, {"ticket", ticket}, {"svg", *svg}});
}

Result<std::string> render_terminal_qr(std::string_view text) {
  const std::string input(text);
  // Cleared so that the error below reports this call and not an older failure.
  errno = 0;
  QRcode* code = QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return fail(Error::from_errno(errno ? errno : EINVAL, "код не помещается в QR"));
  std::unique_ptr<QRcode, void (*)(QRcode*)> owned(code, QRcode_free);
  constexpr int kQuiet = 2;
  const int w = code->width;
  // Everything outside the code counts as light, which yields the quiet zone and fills the half
  // line left over at the bottom.
  const auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= w || y >= w) return false;
    return (code->data[y * w + x] & 1) != 0;
  };
  std::string out;
  // For 21 modules y runs from -2 to 22 in steps of two: 25 rows with the margins make 13 lines,
  // and the lower half of the last one lies outside.
  for (int y = -kQuiet; y < w + kQuiet; y += 2) {
    for (int x = -kQuiet; x < w + kQuiet; ++x) {
      // A dark module above a light one prints the lower half block, the reverse prints the upper
      // one, and two dark ones print a space.
      const bool top = dark(x, y), bottom = dark(x, y + 1);
      // Light modules are drawn, dark ones left blank: terminals are mostly dark, and a
      // scanner wants dark modules on a light ground.
      out += !top && !bottom ? "█" : !top ? "▀" : !bottom ? "▄" : " ";
    }
    out += '\n';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// ---- the sessions that features keep with own devices -----------------------------------

void end_device_sessions(LinkNode& node, std::string_view device_id) {
  // An empty id in this event means every device, so passing one through would end all sessions
  // instead of none.
  if (!device_id.empty()) node.emit(DeviceSessionsEnd{std::string(device_id)});
}

void close_device_sessions(LinkNode& node) { node.emit(DeviceSessionsEnd{}); }

}  // namespace korvel
