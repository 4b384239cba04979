// A device of the group tests without a node: its own MlsStore, a manual clock at the
// real time (ts-mls checks lifetimes against it) and a seeded random source.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "features/groups/group_mls.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

inline const mls::Bytes kGid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct GroupDevice {
  GroupDevice(std::string id, std::string dev, uint64_t seed)
      : id(std::move(id)), dev(std::move(dev)),
        clock(std::make_shared<ManualClock>(std::chrono::time_point_cast<std::chrono::seconds>(
            std::chrono::system_clock::now()))),
        random(std::make_shared<SeededRandom>(seed)),
        ctx(mls_identity_json(std::make_shared<MlsStore>(), this->id, this->dev, clock, random)) {}

  mls::Bytes key_package() {
    auto kp = group_make_key_package(ctx);
    EXPECT_TRUE(is_ok(kp));
    return kp ? *kp : mls::Bytes{};
  }
  // Commits and merges at once, as after the home took the commit.
  GroupCommit commit(const std::vector<mls::Bytes>& adds, const std::vector<std::string>& remove_ids,
                     const std::optional<nlohmann::json>& roster, const std::vector<std::string>& remove_devs = {}) {
    auto c = group_mls_commit(ctx, kGid, adds, remove_ids, remove_devs, roster);
    EXPECT_TRUE(is_ok(c));
    EXPECT_TRUE(is_ok(group_mls_finish_commit(ctx, kGid, true)));
    return c ? *c : GroupCommit{};
  }
  void join(const GroupCommit& c) {
    ASSERT_TRUE(c.welcome);
    auto g = group_join_welcome(ctx, *c.welcome);
    ASSERT_TRUE(is_ok(g));
    EXPECT_EQ(*g, kGid);
  }
  Result<MlsIncoming> receive(const mls::Bytes& m) { return group_mls_decrypt(ctx, kGid, m); }
  uint64_t epoch() { return group_mls_epoch(ctx, kGid).value_or(UINT64_MAX); }
  nlohmann::json identity() const { return nlohmann::json{{"dev", dev}, {"id", id}}; }

  std::string id, dev;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<SeededRandom> random;
  MlsContext ctx;
};

// A roster entry of a device.
inline nlohmann::json device_entry(const GroupDevice& d) { return {{"app", "veko"}, {"id", d.dev}, {"ticket", "t-" + d.dev}}; }

}  // namespace korvel::testing
