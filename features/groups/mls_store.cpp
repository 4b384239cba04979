/*
 * Holds MLS group states, epochs and key packages as bytes in one sorted in-memory map, told apart
 * by the key prefixes "g/", "e/" and "k/". The map is loaded from the hex strings under a
 * document's "kv", and edits to it raise a changed flag under mu_. Nothing here saves to disk: a
 * caller takes a snapshot with take_dirty and turns it into a document with to_document.
 */
#include "features/groups/mls_store.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "platform/mls/suite.h"

namespace korvel {

using mls::ByteView;
using Json = nlohmann::json;

std::string mls_group_key(ByteView group_id) { return "g/" + hex_encode(group_id); }
std::string mls_epoch_prefix(ByteView group_id) { return "e/" + hex_encode(group_id) + "/"; }
// Twenty digits fit the largest uint64_t, so the zero padding makes text order equal epoch order:
// epoch 7 ends in "00000000000000000007".
std::string mls_epoch_key(ByteView group_id, uint64_t epoch) {
  return fmt::format("{}{:020}", mls_epoch_prefix(group_id), epoch);
}

std::optional<uint64_t> mls_epoch_number(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so n cannot wrap: 18446744073709551615 still passes, while a last
    // digit of 6 gives none.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

MlsStore::MlsStore() = default;

// Tolerant load: a document of the wrong shape gives an empty store, and entries that are not
// valid hex strings are skipped. Loading does not raise the changed flag.
std::shared_ptr<MlsStore> MlsStore::from_document(const Json& doc) {
  auto store = std::make_shared<MlsStore>();
  if (!doc.is_object()) return store;
  auto kv = doc.find("kv");
  if (kv == doc.end() || !kv->is_object()) return store;
  for (const auto& [key, value] : kv->items()) {
    if (!value.is_string()) continue;
    auto bytes = hex_decode(value.get_ref<const std::string&>());
    if (bytes) store->entries_.insert_or_assign(key, std::move(*bytes));
  }
  return store;
}

Json MlsStore::to_document(const Map& entries) {
  Json kv = Json::object();
  for (const auto& [key, value] : entries) kv[key] = hex_encode(value);
  return Json{{"kv", std::move(kv)}};
}

std::optional<mls::Bytes> MlsStore::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MlsStore::put(std::string_view key, ByteView value) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(key), mls::Bytes(value.begin(), value.end()));
  changed_ = true;
}

void MlsStore::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // Wiped first, because erasing only frees the memory and does not clear it.
  mls::wipe(it->second);
  entries_.erase(it);
  changed_ = true;
}

std::vector<std::pair<std::string, mls::Bytes>> MlsStore::with_prefix(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, mls::Bytes>> out;
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

// Copying the map and clearing the flag happen under one lock, so a later edit raises the flag
// again and reaches the next snapshot. A caller that fails to save the snapshot needs
// mark_changed, or the next call returns none.
std::optional<MlsStore::Map> MlsStore::take_dirty() {
  std::lock_guard lock(mu_);
  if (!changed_) return std::nullopt;
  changed_ = false;
  return entries_;
}

void MlsStore::mark_changed() {
  std::lock_guard lock(mu_);
  changed_ = true;
}

bool MlsStore::has_group(ByteView group_id) const { return get(mls_group_key(group_id)).has_value(); }

void MlsStore::delete_group(ByteView group_id) {
  remove(mls_group_key(group_id));
  const std::string prefix = mls_epoch_prefix(group_id);
  // Taken only now because remove locks mu_ itself.
  std::lock_guard lock(mu_);
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.starts_with(prefix)) {
    mls::wipe(it->second);
    it = entries_.erase(it);
    changed_ = true;
  }
}

std::optional<mls::Bytes> MlsStore::state(ByteView group_id) { return get(mls_group_key(group_id)); }

std::optional<mls::Bytes> MlsStore::epoch(ByteView group_id, uint64_t epoch) {
  return get(mls_epoch_key(group_id, epoch));
}

void MlsStore::write(ByteView group_id, mls::Bytes state, std::vector<std::pair<uint64_t, mls::Bytes>> inserted,
                     std::vector<std::pair<uint64_t, mls::Bytes>> updated) {
  // Covers only the epochs passed in this call, so a write without epochs prunes nothing.
  uint64_t largest = 0;
  for (auto* list : {&inserted, &updated}) {
    for (auto& [n, bytes] : *list) {
      put(mls_epoch_key(group_id, n), bytes);
      largest = std::max(largest, n);
      // put stored its own copy, so this one can be cleared.
      mls::wipe(bytes);
    }
  }
  // Nine epochs are kept: the newest written and the eight before it.
  if (largest > 8) {
    const std::string prefix = mls_epoch_prefix(group_id);
    std::vector<std::string> old;
    for (const auto& [key, value] : with_prefix(prefix)) {
      auto m = mls_epoch_number(std::string_view(key).substr(prefix.size()));
      // With largest 12, epoch 3 goes (11 < 12) and epoch 4 stays. Keys whose tail is not a number
      // are kept.
      if (m && *m + 8 < largest) old.push_back(key);
    }
    for (const auto& key : old) remove(key);
  }
  put(mls_group_key(group_id), state);
  mls::wipe(state);
}

std::optional<uint64_t> MlsStore::max_epoch(ByteView group_id) {
  const std::string prefix = mls_epoch_prefix(group_id);
  std::optional<uint64_t> out;
  std::lock_guard lock(mu_);
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    // Compares parsed numbers instead of trusting the last key, since an unpadded tail would sort
    // out of numeric order.
    auto m = mls_epoch_number(std::string_view(it->first).substr(prefix.size()));
    if (m && (!out || *m > *out)) out = m;
  }
  return out;
}

Status MlsStore::KeyPackages::insert(ByteView id, ByteView record) {
  store_.put("k/" + hex_encode(id), record);
  return {};
}

// A missing package is a successful result holding none, not an error.
Result<std::optional<mls::Bytes>> MlsStore::KeyPackages::get(ByteView id) {
  return store_.get("k/" + hex_encode(id));
}

void MlsStore::KeyPackages::remove(ByteView id) { store_.remove("k/" + hex_encode(id)); }

}  // namespace korvel
