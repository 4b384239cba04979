// Groups of cipher suite 3 on one device: creating, key packages, joining from a
// Welcome, commits (Add, Remove, GroupContextExtensions, always with an update
// path) kept pending until merged or discarded, processing of received handshake
// and application messages, and encryption of application messages.
//
// Nothing is cached between operations: a Group is loaded from the storage
// callbacks, changed, and written back with `save` (the caller decides when). A
// failed operation leaves the Group object and the storage as they were.
//
// Stored forms (our own, in the binary encoding of the structures; each begins with
// a format byte, and a reader refuses any other value and trailing bytes):
// - group state: format, GroupContext, ratchet tree nodes, own leaf index (u32), own
//   leaf HPKE private key, count (u32) of parent keys each as node index (u32),
//   private and public key, interim transcript hash, the epoch's init, exporter,
//   authenticator, confirmation, membership, sender-data, external and resumption
//   secrets, removed flag (u8), count (u32) of kept proposals each as reference,
//   Proposal and sender leaf (u32), pending flag (u8) and, when set, the state and
//   the epoch record the pending commit leads to and (format 2, today's; format 1
//   lacks it) the commit's message as sent, then a flag (u8) and, when set, the
//   leaf private key of an Update this member proposed;
// - epoch record (the receiving side of one epoch): format, GroupContext,
//   sender-data secret, membership key, count (u32) of members each as leaf (u32),
//   signature key and Credential, then the secret tree (leaf count, undelivered node
//   secrets, per-leaf ratchets with their kept skipped keys);
// - key-package record: format (1), KeyPackage, init private key, leaf private key.
//
// Messages of earlier epochs whose records are still in the storage still open;
// each of their keys is deleted once used.
//
// Not thread-safe: one operation per group at a time (the callers hold a lock).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mls/key_schedule.h"
#include "platform/mls/messages.h"
#include "platform/mls/ratchet_tree.h"
#include "platform/mls/secret_tree.h"
#include "platform/mls/suite.h"

namespace korvel::mls {

// Where group states and epoch records live. None of the calls fails.
class GroupStorage {
 public:
  virtual ~GroupStorage() = default;
  virtual std::optional<Bytes> state(ByteView group_id) = 0;
  virtual std::optional<Bytes> epoch(ByteView group_id, uint64_t epoch) = 0;
  // Stores the epoch records (new ones, then changed ones) and then the state.
  virtual void write(ByteView group_id, Bytes state, std::vector<std::pair<uint64_t, Bytes>> inserted,
                     std::vector<std::pair<uint64_t, Bytes>> updated) = 0;
  virtual std::optional<uint64_t> max_epoch(ByteView group_id) = 0;
};

// The private parts of the key packages this device handed out, by reference.
class KeyPackageStorage {
 public:
  virtual ~KeyPackageStorage() = default;
  virtual Status insert(ByteView id, ByteView record) = 0;
  virtual Result<std::optional<Bytes>> get(ByteView id) = 0;
  virtual void remove(ByteView id) = 0;
};

enum class Direction { kBuild, kReceive };

// What the proposal filter sees of a commit. Pointers are valid during the call.
struct ProposalView {
  const Proposal* proposal = nullptr;
  uint32_t sender = 0;               // proposer's leaf (the committer for proposals by value)
  const LeafNode* old_leaf = nullptr;  // the leaf an Update replaces or a Remove removes
};
struct CommitView {
  Direction direction = Direction::kBuild;
  bool committer_is_member = true;
  uint32_t committer = 0;
  const RatchetTree* tree = nullptr;        // before the commit
  const GroupContext* context = nullptr;    // before the commit
  std::vector<ProposalView> proposals;
  const LeafNode* committer_old_leaf = nullptr;
  const LeafNode* committer_new_leaf = nullptr;  // the path's leaf, when it has one
};
// Accepts a commit or refuses it; the refusal's error reaches the caller unchanged.
using ProposalFilter = std::function<Status(const CommitView&)>;

// This device as a group member, handed to every operation.
struct Client {
  Bytes signature_priv;
  Bytes signature_pub;
  Credential credential;
  Capabilities capabilities;
  uint64_t lifetime_seconds = 31'536'000;
  GroupStorage* groups = nullptr;
  KeyPackageStorage* key_packages = nullptr;
  ProposalFilter filter;
  std::function<uint64_t()> now_seconds;  // wall clock, Unix seconds
  Random* random = nullptr;
};

// Makes a key package (no extensions) and stores its private part.
Result<MlsMessage> make_key_package(const Client& client);
// Stores a key package made elsewhere, with its private keys.
Status store_key_package(const Client& client, const KeyPackage& kp, ByteView init_priv, ByteView encryption_priv);
// The public key package inside a stored key-package record.
Result<KeyPackage> key_package_of_record(ByteView record);
// A key package's reference, as a Welcome names it.
Bytes key_package_ref(const KeyPackage& kp);
Bytes proposal_ref(const AuthenticatedContent& ac);

struct Member {
  uint32_t leaf = 0;
  const LeafNode* leaf_node = nullptr;
};

struct CommitResult {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;
  uint64_t epoch = 0;  // the epoch the commit was made in
};

struct Received {
  enum class Kind { kApplication, kCommit, kProposal, kOther } kind = Kind::kOther;
  uint32_t sender = 0;
  Credential sender_credential;
  Bytes application_data;
  uint64_t epoch = 0;    // the group's epoch after processing
  bool removed = false;  // a commit that removed this device
};

// The refusal (kind kUnsupported) of a Welcome, proposal or commit that uses a PSK: no
// group of ours uses one, and none is ever stored here.
inline constexpr std::string_view kPskRefusal = "PSK не поддерживаются";

class Group {
 public:
  Group();
  ~Group();
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;

  static Result<Group> create(const Client& client, ByteView group_id, Extensions context_extensions);
  static Result<Group> load(const Client& client, ByteView group_id);
  // Joins with the ratchet tree the Welcome's group info carries, or else with
  // `tree`; a Welcome that uses a PSK is refused (kPskRefusal). The key package it used
  // is deleted on the next `save`.
  static Result<Group> join(const Client& client, const Welcome& welcome, const RatchetTree* tree = nullptr);

  // Writes the state and the epoch records that changed since load.
  void save(const Client& client);

  const Bytes& group_id() const;
  uint64_t epoch() const;
  const GroupContext& context() const;
  const RatchetTree& tree() const;
  uint32_t own_leaf() const;
  Bytes epoch_authenticator() const;
  Bytes export_secret(std::string_view label, ByteView context, size_t length) const;
  std::vector<Member> members() const;
  bool removed() const;

  Result<MlsMessage> encrypt(const Client& client, ByteView payload, ByteView authenticated_data = {});
  // Builds a commit of these adds, removals (leaf indices) and new context
  // extensions, with an update path, and keeps it as the pending commit (replacing
  // any earlier one).
  Result<CommitResult> commit(const Client& client, const std::vector<KeyPackage>& adds,
                              const std::vector<uint32_t>& removes, std::optional<Extensions> extensions);
  // Whether `commit` could add this key package (its own checks, not those against
  // the other adds of one commit), so a caller can tell a refused device apart.
  Status check_add(const Client& client, const KeyPackage& kp) const;
  bool has_pending_commit() const;
  Status merge_pending_commit();
  void discard_pending_commit();
  // Processes a received message. A commit of another member that moves the epoch
  // drops the pending commit; our own pending commit coming back (the same bytes) is
  // merged; application messages and proposals leave it pending.
  Result<Received> process(const Client& client, const MlsMessage& message);

  // An Update proposal of this member's leaf (a new encryption key), as another
  // implementation would send it; ours never proposes, so only tests call this.
  Result<MlsMessage> test_propose_update(const Client& client);
  // A PreSharedKey proposal of the external PSK `psk_id`, as another implementation
  // would send it; ours uses no PSKs, so only tests call this (members refuse it).
  Result<MlsMessage> test_propose_psk(const Client& client, ByteView psk_id);

  // Our own state form (versioned), for the storage.
  Bytes encode_state() const;

  struct State;

 private:
  explicit Group(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The epoch a group message belongs to, from its header; none for other messages.
std::optional<uint64_t> message_epoch(const MlsMessage& m);
// The group a group message belongs to.
std::optional<Bytes> message_group_id(const MlsMessage& m);

}  // namespace korvel::mls
