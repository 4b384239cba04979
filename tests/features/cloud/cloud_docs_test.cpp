#include "features/cloud/cloud.h"

#include <gtest/gtest.h>

#include "tests/core/link/node_services.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::NodeServicesTest;

TEST_F(NodeServicesTest, StoreDocumentsRoundTripAndRefuseInStealth) {
  // The device-key Cloud opens without a PIN; a document never written reads as null.
  auto missing = kv_get(*node_, "never_written");
  if (!missing) GTEST_SKIP() << "local Cloud did not open here: " << missing.error().message();
  EXPECT_TRUE(missing->is_null());
  ASSERT_OK(kv_put(*node_, "doc", json::object({{"b", 1}, {"a", "x"}})));
  EXPECT_EQ(*kv_get(*node_, "doc"), (json{{"a", "x"}, {"b", 1}}));
  ASSERT_OK(kv_put(*node_, "nothing", nullptr));
  EXPECT_TRUE(kv_get(*node_, "nothing")->is_null());
  EXPECT_FALSE(kv_get(*node_, "Bad Name").has_value());

  // Stealth on and the Cloud closed: refused without opening it again.
  {
    std::lock_guard lock(node_->sec_mu);
    node_->sec.stealth = Stealth{.since = 1};
  }
  vault_lock(*node_->vault);
  auto refused = kv_get(*node_, "doc");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "режим невидимки — данные на устройстве закрыты");
  EXPECT_FALSE(vault_is_open(*node_->vault));
}

}  // namespace
}  // namespace korvel
