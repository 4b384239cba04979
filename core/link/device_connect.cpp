/*
 * Answers how to reach an own device and keeps one connection slot per device id. own_device_addr
 * tests for a tombstone first and leaves the lookup to paired_device_addr, which works on the peer
 * list alone. Slots are shared handles, so a caller can go on using one after slots_mu is
 * released.
 */
#include "core/link/device_connect.h"

#include "core/link/own_devices.h"

namespace korvel {

std::string conn_path_text(const p2p::Connection& conn) {
  for (const p2p::PathInfo& p : conn.paths()) {
    if (!p.selected) continue;
    return std::holds_alternative<p2p::PathInfo::Relay>(p.kind) ? "через relay" : "напрямую";
  }
  return "";
}

std::shared_ptr<ConnSlot> conn_slot(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.slots_mu);
  // Indexing inserts a null handle for a new id, and it is filled under the same lock, so two
  // callers asking for one id get the same slot.
  auto& slot = node.slots[std::string(id)];
  if (!slot) slot = std::make_shared<ConnSlot>();
  return slot;
}

Result<p2p::NodeAddr> own_device_addr(LinkNode& node, std::string_view id) {
  if (device_removed(node, id)) return fail(ErrorKind::kDenied, "{}", kRemovedDeviceRefusal);
  return paired_device_addr(node, id);
}

Result<p2p::NodeAddr> paired_device_addr(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.peers_mu);
  // Points into node.peers, so it is valid only while peers_mu is held; the address is built
  // before the lock goes.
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
  // Reached with no ticket, with one that does not parse and with one naming another id.
  auto key = p2p::NodeId::parse(peer->id);
  if (!key) return fail(ErrorKind::kInvalid, "ключ устройства: {}", key.error());
  return p2p::NodeAddr{*key, std::nullopt, {}};
}

// The whole chain goes into the message: callers show only the top line.
Error err_connect(Error cause) { return Error::make(cause.kind(), "соединение: {:#}", cause); }

}  // namespace korvel
