#include "core/link/device_names.h"

#include <gtest/gtest.h>

#include "core/link/own_devices.h"
#include "tests/core/link/node_services.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::NodeServicesTest;

TEST(DeviceNamesTest, ShortIdCutsAtTenCharacters) {
  EXPECT_EQ(short_id("abc"), "abc…");
  EXPECT_EQ(short_id("0123456789abcdef"), "0123456789…");
}

TEST_F(NodeServicesTest, DeviceNameOfFollowsItsOrder) {
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  {
    std::lock_guard lock(node_->tarni_mu);
    node_->tarni.names[a] = Lww<std::string>{"Из настроек", 1, a};
  }
  {
    std::lock_guard lock(node_->topo_mu);
    node_->topo[a] = DevRec{.id = a, .name = "Из дерева", .ver = 1};
    node_->topo[b] = DevRec{.id = b, .name = "Удалённый", .removed = true, .ver = 1};
  }
  {
    std::lock_guard lock(node_->peers_mu);
    node_->peers = {Peer{.id = a, .name = "Из пары"}, Peer{.id = c, .name = ""}};
  }
  EXPECT_EQ(device_name_of(*node_, a), "Из настроек");
  EXPECT_EQ(device_name_of(*node_, b), "Удалённый");
  EXPECT_EQ(device_name_of(*node_, c), "");
  EXPECT_EQ(device_name_of(*node_, d), "dddddddddd…");
  EXPECT_EQ(device_names_json(*node_, {c, d}),
            (json::array({{{"id", c}, {"name", ""}}, {{"id", d}, {"name", "dddddddddd…"}}})));
  EXPECT_TRUE(is_own_device(*node_, c));
  EXPECT_FALSE(is_own_device(*node_, b));
  EXPECT_EQ(own_device_ids(*node_), (std::vector<std::string>{a, c}));
}

}  // namespace
}  // namespace korvel
