// The connection to an own device: one cached "korvel/link/1" connection per device.
//
// The node's connection cache (conn_cache behind conn_cache_mu) maps a device id to one
// open connection; only link_connect adds entries. A device's connect lock (the lock of
// its conn_slot) makes concurrent requests share one connect attempt. Lock order: connect
// lock, then cache lock; the cache lock is held only for a lookup, insertion or removal,
// never across a network wait.
//
// All calls run on any executor of the node's runtime; the 15 s limit runs on the clock
// bound to the caller's context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "core/link/node.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

inline constexpr std::string_view kLinkAlpn = "korvel/link/1";
inline constexpr std::chrono::seconds kLinkConnectLimit{15};

// The cached open connection of the device, else connects (one attempt per device at a
// time, at most 15 s) and caches it. Failures: the texts of own_device_addr, «устройство
// не ответило за 15 с», «соединение: {}». Logs "link: соединение с {} ({})" on a connect.
// A device with a tombstone is refused (kRemovedDeviceRefusal) unless `to_removed`, which
// only send_file sets, for the few requests a removed device is still sent.
asio::awaitable<Result<p2p::Connection>> link_connect(Link node, std::string device_id, bool to_removed = false);

// A clone of the cached connection when it is still open; a closed one is dropped from
// the cache and nothing is returned.
asio::awaitable<std::optional<p2p::Connection>> conn_cached(Link node, std::string device_id);

// Drops the cache's handle of the device (the connection is not closed: requests that
// hold a clone finish on it).
asio::awaitable<void> conn_forget(Link node, std::string device_id);

// Drops the device's entry only when it is `conn` (a newer connection stays cached).
asio::awaitable<void> conn_drop(Link node, std::string device_id, p2p::Connection conn);

// The path text of the device's cached connection ("" when none is cached).
asio::awaitable<std::string> conn_cached_path_text(Link node, std::string device_id);

// Removes the device's entry and closes it with `code`/`reason` when the cache lock is
// free at this moment; false when it was busy (then nothing happened).
bool conn_try_close(LinkNode& node, std::string_view device_id, uint64_t code, std::string_view reason);

// Removes and closes the device's connection with code 0 and reason "removed". When the
// cache lock is busy now, the same is done in a task as soon as the lock is free, so a
// removed device never keeps its connection.
void conn_close_removed(const Link& node, std::string device_id);

// Lists a connection that `device_id` opened to this node while the guard lives, so that
// conn_close_device can end it.
class IncomingConn {
 public:
  IncomingConn(const Link& node, std::string device_id, p2p::Connection conn);
  ~IncomingConn();
  IncomingConn(const IncomingConn&) = delete;
  IncomingConn& operator=(const IncomingConn&) = delete;

 private:
  std::weak_ptr<LinkNode> node_;
  uint64_t key_ = 0;
};

// Ends everything open with a device that was removed: its cached connection
// (conn_close_removed) and every connection it opened to this node, each closed with
// code 0 and reason "removed".
void conn_close_device(const Link& node, std::string device_id);

// Empties the cache and closes every connection with code 0 and reason "resume" when the
// cache lock is free at this moment; the number closed (0 when the lock was busy).
size_t conn_close_all_for_resume(LinkNode& node);

}  // namespace korvel
