// The device side of the tabs protocol: one request to one storage device over
// "korvel/tabs/2" on a connection kept per device, and the requests built on it. When the
// storage device is this device itself, the store is changed directly.
//
// Bounds: 10 s for a connection, 10 s for an answer. A request that fails or times out
// drops the cached connection; the next request connects anew. While stealth mode is on
// no new connection is opened.
//
// Thread safety: the connection cache's lock is asynchronous and held across a connect
// (so connects are made one at a time); the Local and store locks only for copies.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "core/link/kinds.h"
#include "features/tabs/tabs_records.h"
#include "platform/p2p/endpoint.h"

namespace korvel::tabs {

inline constexpr auto kConnectLimit = std::chrono::seconds(10);
inline constexpr auto kAnswerLimit = std::chrono::seconds(10);

struct TabsConnections {
  AsyncMutex mu;
  std::map<std::string, p2p::Connection> open;
};

asio::awaitable<Result<nlohmann::json>> tabs_call(Link node, std::string device, nlohmann::json request);
asio::awaitable<Result<NodeStore>> tabs_fetch_store(Link node, std::string device);
asio::awaitable<bool> tabs_push_set(Link node, std::string device);
asio::awaitable<bool> tabs_push_settings(Link node, std::string device, Settings settings);
asio::awaitable<void> tabs_push_pictures(Link node, std::string device, std::vector<std::string> hashes);
void tabs_emit_local_set(LinkNode& node);

struct StorageEntry {
  std::string id;
  bool on_line = false;
};
// The storage devices the Cloud's storage mode chooses, in candidate order.
asio::awaitable<std::vector<StorageEntry>> tabs_storage_nodes(Link node, bool probe);

}  // namespace korvel::tabs
