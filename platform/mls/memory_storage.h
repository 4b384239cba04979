// In-memory forms of the group and key-package storage, for tests and benchmarks.
// Keeps every epoch record written (no pruning). Not thread-safe.
#pragma once

#include <map>

#include "platform/mls/group.h"

namespace korvel::mls {

// Keeps states in a map by group id, epoch records in one by group id and epoch, and, in the
// second class, key-package records by reference. Lookups copy the id into an owned key and return
// copies of the stored bytes, so later writes don't change earlier results.
class MemoryGroupStorage : public GroupStorage {
 public:
  std::optional<Bytes> state(ByteView group_id) override {
    auto it = states_.find(Bytes(group_id.begin(), group_id.end()));
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Bytes> epoch(ByteView group_id, uint64_t epoch) override {
    auto it = epochs_.find({Bytes(group_id.begin(), group_id.end()), epoch});
    if (it == epochs_.end()) return std::nullopt;
    return it->second;
  }
  void write(ByteView group_id, Bytes state, std::vector<std::pair<uint64_t, Bytes>> inserted,
             std::vector<std::pair<uint64_t, Bytes>> updated) override {
    Bytes gid(group_id.begin(), group_id.end());
    // The updated list goes second, so its record wins if an epoch is in both; a record already
    // stored is overwritten.
    for (auto* list : {&inserted, &updated})
      for (auto& [n, b] : *list) epochs_[{gid, n}] = std::move(b);
    states_[gid] = std::move(state);
  }
  std::optional<uint64_t> max_epoch(ByteView group_id) override {
    std::optional<uint64_t> out;
    Bytes gid(group_id.begin(), group_id.end());
    // Keys sort by group id and then by epoch, so the last match is the highest: epochs 5, 3 and 4
    // written in that order give 5. A group without records gives nullopt.
    for (const auto& [key, b] : epochs_)
      if (key.first == gid) out = key.second;
    return out;
  }
  void forget_epoch(ByteView group_id, uint64_t epoch) { epochs_.erase({Bytes(group_id.begin(), group_id.end()), epoch}); }
  // Everything stored, for comparing before and after an operation.
  std::pair<std::map<Bytes, Bytes>, std::map<std::pair<Bytes, uint64_t>, Bytes>> snapshot() const {
    return {states_, epochs_};
  }

 private:
  std::map<Bytes, Bytes> states_;
  std::map<std::pair<Bytes, uint64_t>, Bytes> epochs_;
};

class MemoryKeyPackageStorage : public KeyPackageStorage {
 public:
  Status insert(ByteView id, ByteView record) override {
    records_[Bytes(id.begin(), id.end())] = Bytes(record.begin(), record.end());
    return {};
  }
  Result<std::optional<Bytes>> get(ByteView id) override {
    auto it = records_.find(Bytes(id.begin(), id.end()));
    // An unknown id is a success holding an empty optional, not an error, so callers must check
    // both layers.
    if (it == records_.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>(it->second);
  }
  void remove(ByteView id) override { records_.erase(Bytes(id.begin(), id.end())); }
  size_t size() const { return records_.size(); }

 private:
  std::map<Bytes, Bytes> records_;
};

}  // namespace korvel::mls
