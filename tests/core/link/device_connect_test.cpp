/*
 * Checks how a connection error is worded, how connection slots are shared and where an own
 * device's address comes from. The address test replaces node_->peers under peers_mu between
 * lookups, so each answer reflects the list as it stands at that moment.
 */
#include "core/link/device_connect.h"

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "tests/core/link/node_services.h"

namespace korvel {
namespace {

using testing::NodeServicesTest;
using testing::TestDevice;

TEST(DeviceConnectTest, ErrConnectKeepsTheWholeChain) {
  // Each wrap goes in front, so the text reads from the outermost cause to the innermost, while
  // the kind set at the bottom is kept.
  Error e = err_connect(Error(ErrorKind::kTimeout, "нет ответа").wrap("попытка"));
  EXPECT_EQ(e.message(), "соединение: попытка: нет ответа");
  EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
}

TEST_F(NodeServicesTest, ConnSlotIsSharedPerDevice) {
  auto s1 = conn_slot(*node_, "x");
  auto s2 = conn_slot(*node_, "x");
  auto s3 = conn_slot(*node_, "y");
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, s3);
  EXPECT_FALSE(s1->conn.has_value());
}

TEST_F(NodeServicesTest, OwnDeviceAddressSources) {
  // A real second device gives a key and a ticket.
  TestDevice other;
  auto peer_node = other.start(rt_.runtime());
  ASSERT_OK(peer_node);
  p2p::NodeAddr addr = (*peer_node)->endpoint.node_addr();
  std::string id = addr.id.to_hex();
  std::string stranger = own_id(**peer_node);  // valid key, first not paired

  // A well-formed key is not enough: without an entry in peers the lookup is refused.
  EXPECT_EQ(own_device_addr(*node_, stranger).error().message(), "нет прямой связи с устройством");
  {
    std::lock_guard lock(node_->peers_mu);
    node_->peers = {Peer{.id = id, .name = "С тикетом", .ticket = p2p::Ticket::format(addr)}};
  }
  auto with_ticket = own_device_addr(*node_, id);
  ASSERT_OK(with_ticket);
  EXPECT_EQ(*with_ticket, addr);
  {
    std::lock_guard lock(node_->peers_mu);
    // Replacing the whole list also drops the ticket, so the address now comes from the key alone.
    node_->peers = {Peer{.id = id, .name = "Без тикета"}, Peer{.id = "zz", .name = "Плохой"}};
  }
  auto bare = own_device_addr(*node_, id);
  ASSERT_OK(bare);
  EXPECT_EQ(*bare, (p2p::NodeAddr{addr.id, std::nullopt, {}}));
  auto bad = own_device_addr(*node_, "zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("ключ устройства: ")) << bad.error().message();
}

}  // namespace
}  // namespace korvel
