// Forming a group on real nodes without the membership commands: a key package from each
// new member, one commit on the home that adds them all (carried by group_change_via_home),
// and each member joining from the Welcome. Shared by the group tests and bench_group.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "features/groups/groups_internal.h"

namespace korvel::testing {

// A fresh key package of the node's device (persisted).
inline Result<mls::Bytes> member_key_package(LinkNode& node) {
  std::lock_guard lock(groups_state(node).mls_lock);
  MlsContext ctx = TRY(group_mls_client(node));
  mls::Bytes kp = TRY(group_make_key_package(ctx));
  group_mls_persist(node);
  return kp;
}

// The change that adds the devices of `kps` with `roster` as the new roster; the Welcome
// it made is left in `welcome`.
inline GroupPrepare adding_members(std::vector<mls::Bytes> kps, nlohmann::json roster, std::vector<nlohmann::json> added,
                                   std::shared_ptr<std::optional<mls::Bytes>> welcome) {
  return [kps, roster, added, welcome](LinkNode& n, const std::string& g) -> Result<PreparedChange> {
    std::lock_guard lock(groups_state(n).mls_lock);
    MlsContext ctx = TRY(group_mls_client(n));
    mls::Bytes id = TRY(hex_decode(g));
    PreparedChange out;
    out.roster = TRY(group_mls_roster(ctx, id));
    auto c = group_mls_commit(ctx, id, kps, {}, {}, roster);
    if (!c) return fail(std::move(c).error());
    group_mls_persist(n);
    out.commit = std::move(c->commit);
    out.welcome = std::move(c->welcome);
    *welcome = out.welcome;
    out.epoch = c->epoch;
    out.new_devices = added;
    return out;
  };
}

// Joins from the Welcome and copies the roster into the record.
inline Status join_from_welcome(LinkNode& node, const std::string& gid, const mls::Bytes& welcome) {
  {
    std::lock_guard lock(groups_state(node).mls_lock);
    MlsContext ctx = TRY(group_mls_client(node));
    TRY(group_join_welcome(ctx, welcome));
    group_mls_persist(node);
  }
  group_update_epoch(node, gid);
  return {};
}

}  // namespace korvel::testing
