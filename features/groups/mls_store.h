// This device's MLS key-value storage: the signature key pair, the key packages it
// handed out and not yet used, and per group its state and the records of recent
// epochs. It lives in memory for the life of the link and is made durable as the store
// document `comm_group_mls` (group_mls_client loads it, group_mls_persist writes it).
//
// Keys (ASCII), ordered by their bytes:
//   "g/" + gid              the group's state, as the engine wrote it
//   "e/" + gid + "/" + n    the record of epoch n; n written as 20 decimal digits
//   "k/" + id               one key-package record of this device (the engine's form)
//   "sig/secret", "sig/public"  the Ed25519 signature key pair
// gid and id are lower-case hexadecimal. The rest of an epoch key reads back as a
// number: an optional "+" and a non-empty run of digits that fits 64 bits; any other
// rest is no epoch and is neither counted nor pruned.
//
// Persisted form: {"kv": {key: lower-case hex of the value}}, keys in ascending order;
// on loading, members whose value is not even-length hexadecimal (either case) are
// skipped.
//
// Thread safety: every operation is atomic under the storage's own lock; `write` is a
// sequence of such steps, so a copy taken in between may hold new epochs without the
// new state (the next persist carries it). Values are copied in and out. Secret bytes
// handed in by the engine are wiped once copied.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mls/group.h"

namespace korvel {

class MlsStore final : public mls::GroupStorage {
 public:
  using Map = std::map<std::string, mls::Bytes, std::less<>>;

  MlsStore();
  // A storage built from the persisted form; an unusable document gives an empty one.
  // The changed flag starts clear.
  static std::shared_ptr<MlsStore> from_document(const nlohmann::json& doc);
  // The persisted form of a copy of the entries.
  static nlohmann::json to_document(const Map& entries);

  std::optional<mls::Bytes> get(std::string_view key) const;
  // Always marks the storage changed, also for an identical value.
  void put(std::string_view key, mls::ByteView value);
  // Marks the storage changed only when the key was there.
  void remove(std::string_view key);
  // The entries whose key begins with `prefix`, copied.
  std::vector<std::pair<std::string, mls::Bytes>> with_prefix(std::string_view prefix) const;
  // A copy of every entry when the storage changed since the last take (clearing the
  // flag), else none.
  std::optional<Map> take_dirty();
  // Sets the changed flag again, so that the next take copies everything.
  void mark_changed();

  bool has_group(mls::ByteView group_id) const;
  // Forgets the group's state and every epoch record of it; key packages and the
  // signature keys stay.
  void delete_group(mls::ByteView group_id);

  // The engine's group-state storage.
  std::optional<mls::Bytes> state(mls::ByteView group_id) override;
  std::optional<mls::Bytes> epoch(mls::ByteView group_id, uint64_t epoch) override;
  void write(mls::ByteView group_id, mls::Bytes state, std::vector<std::pair<uint64_t, mls::Bytes>> inserted,
             std::vector<std::pair<uint64_t, mls::Bytes>> updated) override;
  std::optional<uint64_t> max_epoch(mls::ByteView group_id) override;

  // The engine's key-package storage, under "k/".
  mls::KeyPackageStorage& key_packages() { return key_packages_; }

 private:
  class KeyPackages final : public mls::KeyPackageStorage {
   public:
    explicit KeyPackages(MlsStore& store) : store_(store) {}
    Status insert(mls::ByteView id, mls::ByteView record) override;
    Result<std::optional<mls::Bytes>> get(mls::ByteView id) override;
    void remove(mls::ByteView id) override;

   private:
    MlsStore& store_;
  };

  mutable std::mutex mu_;
  bool changed_ = false;
  Map entries_;
  KeyPackages key_packages_{*this};
};

// The key texts of the layout above.
std::string mls_group_key(mls::ByteView group_id);
std::string mls_epoch_prefix(mls::ByteView group_id);
std::string mls_epoch_key(mls::ByteView group_id, uint64_t epoch);
// The epoch number a key's rest (after the epoch prefix) stands for, if any.
std::optional<uint64_t> mls_epoch_number(std::string_view rest);

}  // namespace korvel
