// The address book: addresses and relays of nodes seen on authenticated connections.
#include <algorithm>

#include "platform/p2p/address_book_internal.h"

namespace korvel::p2p::internal {

void AddressBook::add(const NodeId& id, const SocketAddr& addr) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = map_.try_emplace(id);
  if (fresh) {
    order_.push_back(id);
    if (order_.size() > kNodes) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  auto& v = it->second;
  std::erase(v, addr);
  v.insert(v.begin(), addr);
  if (v.size() > kPerNode) v.resize(kPerNode);
}

void AddressBook::set_relay(const NodeId& id, const std::string& url) {
  std::lock_guard lock(mu_);
  if (relays_.size() >= kNodes && !relays_.count(id)) relays_.erase(relays_.begin());
  relays_[id] = url;
}

std::optional<std::string> AddressBook::relay(const NodeId& id) const {
  std::lock_guard lock(mu_);
  auto it = relays_.find(id);
  if (it == relays_.end()) return std::nullopt;
  return it->second;
}

std::vector<SocketAddr> AddressBook::get(const NodeId& id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? std::vector<SocketAddr>{} : it->second;
}

}  // namespace korvel::p2p::internal
