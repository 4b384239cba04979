// The MLS client of group chats on one device: the credential {"dev","id"}, the
// signer kept in the MlsStore, cipher suite 3, the roster extension 0xF0A1 with its
// change rules, and the operations of a group's life (create, key packages, join,
// load, encrypt, process, commit and finish).
//
// Every operation makes its client afresh from an MlsContext and writes what changed
// into the storage; persisting it is the caller's (group_mls_persist). Failures are a
// stage label, ": " and the engine's or decoder's text, in the message itself, so the
// user reads the whole of it.
//
// Thread safety: none of its own. The callers hold the node's mls_lock around every
// operation and the persist that follows, so no two run at once on one device; the
// rules and the roster functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "features/groups/mls_store.h"
#include "platform/mls/group.h"

namespace korvel {

inline constexpr uint16_t kRosterExtension = 0xF0A1;
inline constexpr uint64_t kKeyPackageLifetime = 31'536'000;  // 365 days
// Key packages of this device kept at most; the oldest go first.
inline constexpr size_t kKeyPackagesKept = 100;

inline constexpr std::string_view kNoGroupText = "этой группы на устройстве нет";
inline constexpr std::string_view kNoProfileText = "сначала заполните профиль: ник, пол и возраст";

// What every MLS operation of the groups receives: the credential identity (compact
// JSON {"dev","id"}), the storage, and the node's clock and random source.
struct MlsContext {
  mls::Bytes identity;
  std::shared_ptr<MlsStore> store;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Random> random;
};

MlsContext mls_identity_json(std::shared_ptr<MlsStore> store, std::string_view profile_id, std::string_view device_id,
                             std::shared_ptr<Clock> clock, std::shared_ptr<Random> random);

// The engine's client for one operation; it points into the storage it keeps alive.
struct MlsClient {
  std::shared_ptr<MlsStore> store;
  std::shared_ptr<Random> random;
  mls::Client client;
};
// Makes the signature key pair on first use (stored under "sig/secret" and
// "sig/public"; a half pair is replaced whole) and the client of suite 3.
Result<MlsClient> mls_signer_load(const MlsContext& ctx);

// ---- the roster and the change rules --------------------------------------------------

// The roster as the one group-context extension (canonical compact JSON), or
// "состояние группы: …".
Result<mls::Extensions> roster_ext_make(const nlohmann::json& roster);
// The first 0xF0A1 extension's data read strictly as JSON; null when there is none or it
// does not read.
nlohmann::json roster_ext_read(const mls::Extensions& extensions);
// A credential's identity read strictly as JSON; null for other credential types and
// texts that are not JSON.
nlohmann::json mls_credential_identity(const mls::Credential& credential);
// The rules every member applies to every commit, built or received; the first rule
// that fails gives the refusal text.
Status group_check_proposals(const mls::CommitView& view);

// ---- the operations ---------------------------------------------------------------------

Status group_mls_create(const MlsContext& ctx, mls::ByteView group_id, const nlohmann::json& roster);
// A new key package (the MLS message bytes). Expired key packages of this device and
// those beyond the newest kKeyPackagesKept are dropped.
Result<mls::Bytes> group_make_key_package(const MlsContext& ctx);
// The identity of a key package's credential (null when not JSON).
Result<nlohmann::json> group_parse_key_package(mls::ByteView bytes);
// Joins from a Welcome that carries the tree; gives the joined group's id.
Result<mls::Bytes> group_join_welcome(const MlsContext& ctx, mls::ByteView welcome);
Result<mls::Group> group_mls_load(const MlsContext& ctx, mls::ByteView group_id, const MlsClient& client);
Result<mls::Group> group_mls_load(const MlsContext& ctx, mls::ByteView group_id);
bool group_mls_has_state(const MlsContext& ctx, mls::ByteView group_id);

Result<mls::Bytes> group_mls_encrypt(const MlsContext& ctx, mls::ByteView group_id, mls::ByteView payload);

struct MlsIncoming {
  enum class Kind { kApplication, kCommit, kOther } kind = Kind::kOther;
  mls::Bytes payload;        // application
  nlohmann::json sender;     // application: the sender; commit: the committer
  uint64_t epoch = 0;        // commit: the epoch after it
  bool removed = false;      // commit: this device was removed
};
Result<MlsIncoming> group_mls_decrypt(const MlsContext& ctx, mls::ByteView group_id, mls::ByteView message);
// The epoch in a message's header, read without decrypting; 0 for a Welcome, a key
// package or bytes that are no MLS message.
uint64_t mls_message_epoch(mls::ByteView message);
Result<uint64_t> group_mls_epoch(const MlsContext& ctx, mls::ByteView group_id);
// The roster in the group's context (null without one).
Result<nlohmann::json> group_mls_roster(const MlsContext& ctx, mls::ByteView group_id);

struct GroupCommit {
  mls::Bytes commit;
  std::optional<mls::Bytes> welcome;
  uint64_t epoch = 0;  // the epoch the commit was made in
};
// One commit adding a device per key package, removing every device of the member ids
// and every device whose "dev" is listed, and setting the roster when given; kept as
// the group's pending commit (replacing an earlier one). A failure leaves the stored
// group as it was.
Result<GroupCommit> group_mls_commit(const MlsContext& ctx, mls::ByteView group_id,
                                     const std::vector<mls::Bytes>& key_packages,
                                     const std::vector<std::string>& member_ids,
                                     const std::vector<std::string>& device_ids,
                                     const std::optional<nlohmann::json>& roster);
// Merges (apply) or discards the pending commit.
Status group_mls_finish_commit(const MlsContext& ctx, mls::ByteView group_id, bool apply);
// The leaves, ascending, of the members whose identity "id" is one of `member_ids`.
std::vector<uint32_t> mls_leaves_matching(const std::vector<mls::Member>& members,
                                          const std::vector<std::string>& member_ids);

}  // namespace korvel
