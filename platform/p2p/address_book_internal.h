// The address book (address_book.cpp): the addresses and relays seen on authenticated
// connections, kept in memory, bounded, for any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/p2p/endpoint.h"

namespace korvel::p2p::internal {

class AddressBook {
 public:
  void add(const NodeId& id, const SocketAddr& addr);
  std::vector<SocketAddr> get(const NodeId& id) const;
  void set_relay(const NodeId& id, const std::string& url);
  std::optional<std::string> relay(const NodeId& id) const;

 private:
  static constexpr std::size_t kPerNode = 8;
  static constexpr std::size_t kNodes = 4096;
  mutable std::mutex mu_;
  std::unordered_map<NodeId, std::vector<SocketAddr>> map_;  // most recent first
  std::deque<NodeId> order_;                                 // insertion order, for eviction
  std::unordered_map<NodeId, std::string> relays_;
};

}  // namespace korvel::p2p::internal
