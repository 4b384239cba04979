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

struct DhtSessionSettings {
  std::string listen;     // "ip:port"
  std::string bootstrap;  // "host:port,host:port"
  std::vector<std::pair<std::string, int>> nodes;  // added to the table once they answer
  bool loopback = false;  // the session listens on a loopback address
};

// What the session reported, translated from its alerts.
struct DhtEvent {
  enum class Kind { kItem, kPut, kListening, kListenFailed, kStats, kBootstrapped } kind = Kind::kItem;
  DhtKey key{};
  std::string salt;
  bool has_value = false;  // kItem: the item holds a string value
  std::string value;
  std::int64_t seq = 0;
  bool authoritative = false;  // kItem: the lookup has ended
  int count = 0;               // kPut: nodes that stored it; kStats: nodes in the table
  std::string address;         // kListening: ip; kListenFailed: the reason
  int port = 0;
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
  std::vector<DhtEvent> pop_events();

  struct Impl;

 private:
  explicit DhtSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::p2p::internal
