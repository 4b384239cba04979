/*
 * Checks which text stands for a device id and which names a user may give. The lookup test fills
 * three sources, each under its own mutex and in its own scope, so no lock is held when the
 * lookups run. The validation table pairs an input with the expected name, nullopt meaning
 * refusal.
 */
#include "core/link/device_names.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/link/own_devices.h"
#include "tests/core/link/node_services.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::NodeServicesTest;

TEST(DeviceNamesTest, ShortIdCutsAtTenCharacters) {
  // The ellipsis is added even when nothing was cut.
  EXPECT_EQ(short_id("abc"), "abc…");
  EXPECT_EQ(short_id("0123456789abcdef"), "0123456789…");
}

TEST_F(NodeServicesTest, DeviceNameOfFollowsItsOrder) {
  // Each id is one case: a is in all three sources, b only in the tree and removed, c only in the
  // pairing list with an empty name, d nowhere.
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
  // An entry with an empty name still counts as found; only the unknown d falls back to the short
  // id.
  EXPECT_EQ(device_name_of(*node_, c), "");
  EXPECT_EQ(device_name_of(*node_, d), "dddddddddd…");
  EXPECT_EQ(device_names_json(*node_, {c, d}),
            (json::array({{{"id", c}, {"name", ""}}, {{"id", d}, {"name", "dddddddddd…"}}})));
  EXPECT_TRUE(is_own_device(*node_, c));
  // A removed tree record still gives a name but no longer makes the device an own one.
  EXPECT_FALSE(is_own_device(*node_, b));
  EXPECT_EQ(own_device_ids(*node_), (std::vector<std::string>{a, c}));
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(DeviceNameTest, TrimmedOneToFortyCharacters) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"  Ноутбук ", "Ноутбук"},
      {"Ноутбук  Анны", "Ноутбук  Анны"},  // blanks in a row stay the user's
      {repeat("ж ", 19) + " ж", repeat("ж ", 19) + " ж"},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'x'), std::nullopt},
      {repeat("ж", 40), repeat("ж", 40)},  // 80 bytes, 40 characters
      {repeat("ж", 41), std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"a\x01" "b", "a\x01" "b"},  // kept as given: where a name is shown it is cleaned
      {"a\u202e" "b", "a\u202e" "b"},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<std::string> got = device_name_validate(c.in);
    if (c.out) {
      // A wrong refusal compares as "<failed>", so the loop reports it and goes on to the next
      // case.
      EXPECT_EQ(got.value_or("<failed>"), *c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), "имя устройства: от 1 до 40 символов");
    }
  }
}

}  // namespace
}  // namespace korvel
