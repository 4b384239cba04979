// What connecting to an own device needs: its connect address, its connection slot, the
// error of a failed connect, and the words for the path a connection took.
//
// Thread safety: any worker thread and the blocking pool. No state of its own; each call
// takes one node lock at a time (peer list, device map or slot table) for a lookup or an
// insertion, and never waits on the network.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/link/node.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

// "напрямую", "через relay", or empty when no path is selected.
std::string conn_path_text(const p2p::Connection& conn);
// The connection slot of the device, created empty on first request.
std::shared_ptr<ConnSlot> conn_slot(LinkNode& node, std::string_view id);
// The connect address of a paired own device: its ticket's address, else the id alone.
// «нет прямой связи с устройством» for a device that is not paired, kRemovedDeviceRefusal
// for one with a tombstone, «ключ устройства: {}» when neither gives an address.
Result<p2p::NodeAddr> own_device_addr(LinkNode& node, std::string_view id);
// own_device_addr with no tombstone test: only for what a removed device is still sent
// (link_connect's `to_removed`).
Result<p2p::NodeAddr> paired_device_addr(LinkNode& node, std::string_view id);
// «соединение: {}» over the connection failure.
Error err_connect(Error cause);

}  // namespace korvel
