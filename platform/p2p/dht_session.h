// The libtorrent side of the DHT (see dht.h), kept apart because libtorrent's Boost.Asio
// and our standalone Asio cannot share a translation unit. Plain types only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvel::p2p::internal {

using DhtKey = std::array<uint8_t, 32>;
using DhtSignature = std::array<uint8_t, 64>;
using DhtTarget = std::array<uint8_t, 20>;  // a DHT id: a node's, or an item's (SHA-1 of key and salt)

// A node of the session's routing table.
struct DhtNode {
  DhtTarget id{};
  std::string address;  // ip
  int port = 0;
};

struct DhtSessionSettings {
  std::string listen;     // "ip:port"
  std::string bootstrap;  // "host:port,host:port"
  std::vector<std::pair<std::string, int>> nodes;  // added to the table once they answer
  bool loopback = false;  // the session listens on a loopback address
};

// What the session reported, translated from its alerts.
struct DhtEvent {
  enum class Kind { kItem, kPut, kListening, kListenFailed, kStats, kBootstrapped, kLiveNodes, kDirect } kind =
      Kind::kItem;
  DhtKey key{};
  std::string salt;
  bool has_value = false;  // kItem: the item holds a string value
  std::string value;
  std::int64_t seq = 0;
  bool authoritative = false;  // kItem: the lookup has ended
  int count = 0;               // kPut: nodes that stored it; kStats: nodes in the table
  std::string address;         // kListening: ip; kListenFailed: the reason
  int port = 0;
  std::vector<DhtNode> nodes;  // kLiveNodes: the routing table's nodes; kDirect: the nodes a "get" reply names
  DhtTarget own_id{};          // kLiveNodes: the session's own DHT id
  // kDirect: the end of one direct query. `answered`: the node replied (not an error, not
  // silence); a "get" reply brings `token` and, when the node holds the item, has_value,
  // value, seq and sig (unchecked).
  std::uint64_t tag = 0;
  bool answered = false;
  std::string token;
  DhtSignature sig{};
};

class DhtSession {
 public:
  // `notify` runs on libtorrent's thread when events wait; it must not call back in.
  static Result<std::unique_ptr<DhtSession>> create(const DhtSessionSettings& settings,
                                                    std::function<void()> notify);
  ~DhtSession();  // stops the session and waits for its thread
  DhtSession(const DhtSession&) = delete;
  DhtSession& operator=(const DhtSession&) = delete;

  void get(const DhtKey& key, const std::string& salt);
  // `sign` gets the BEP 44 bytes to sign; it runs on libtorrent's thread. A seq in the DHT
  // at or above `seq` is passed by one.
  void put(const DhtKey& key, const std::string& salt, std::string value, std::int64_t seq,
           std::function<DhtSignature(const std::string&)> sign);
  void post_stats();
  // One kLiveNodes event follows.
  void live_nodes();
  // Direct BEP 44 queries to one node, each ended by one kDirect event with `tag`
  // (libtorrent gives up on a silent node after about 15 s).
  void direct_get(const DhtNode& node, const DhtTarget& target, std::uint64_t tag);
  void direct_put(const DhtNode& node, const DhtKey& key, const std::string& salt, const std::string& value,
                  std::int64_t seq, const DhtSignature& sig, const std::string& token, std::uint64_t tag);

  // The id under which the item of `key` and `salt` is stored.
  static DhtTarget target_of(const DhtKey& key, const std::string& salt);
  // The bytes a BEP 44 mutable item's signature covers, for a string value.
  static std::string signed_bytes(const std::string& salt, std::int64_t seq, const std::string& value);
  std::vector<DhtEvent> pop_events();

  struct Impl;

 private:
  explicit DhtSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::p2p::internal
