/*
 * Keeps one member's view of an encrypted group and moves it from epoch to epoch. A commit made
 * here is stored as an encoded next state beside the current one, and takes effect when
 * merge_pending_commit() runs or process() sees the same message come back. A commit of another
 * member is checked on a copy and replaces the state only when it passes. Message keys live in
 * per-epoch records, loaded on demand, so that late application messages can still be read.
 * Changes stay in memory until save() is called.
 */
#include "platform/mls/group.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/mls/framing.h"
#include "platform/mls/tree_math.h"

namespace korvel::mls {
namespace {

// Format 2 adds the pending commit's message; format 1 states still read.
constexpr uint8_t kStateFormat = 2;
// The first byte of a stored epoch record; decode() refuses another value, so a change to the
// layout needs a new number here.
constexpr uint8_t kRecordFormat = 1;
constexpr uint8_t kKeyPackageFormat = 1;
// The same limit guards new proposals and the count read from a stored state: with 255 waiting one
// more is taken, with 256 it is refused.
constexpr size_t kMaxPendingProposals = 256;
// Outgoing content is padded to a multiple of this many bytes.
constexpr size_t kPadTo = 32;
// Clock skew allowed at the start of a key package's lifetime.
constexpr uint64_t kLifetimeSkew = 3600;

Error group_error(std::string_view what) { return Error(ErrorKind::kInvalid, std::string(what)); }

bool has(const std::vector<uint16_t>& list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Types 1 to 5 count as supported without being listed in a member's capabilities; from type 6 on
// they must be listed.
bool default_extension(uint16_t t) { return t >= 1 && t <= 5; }
bool default_proposal(uint16_t t) { return t >= 1 && t <= 7; }

// The keys of one epoch that its received messages need, kept as the epoch record.
struct EpochRecord {
  GroupContext context;
  Bytes sender_data_secret;
  Bytes membership_key;
  std::map<uint32_t, std::pair<Bytes, Credential>> senders;  // leaf -> signature key, credential
  SecretTree keys;

  // The order of the fields is the stored format, and decode() reads them back in the same order.
  Bytes encode() const {
    Writer w;
    w.u8(kRecordFormat);
    mls::encode(w, context);
    w.vec(sender_data_secret);
    w.vec(membership_key);
    w.u32(uint32_t(senders.size()));
    for (const auto& [leaf, sc] : senders) {
      w.u32(leaf);
      w.vec(sc.first);
      mls::encode(w, sc.second);
    }
    keys.encode(w);
    return w.take();
  }
  static Result<EpochRecord> decode(ByteView b) {
    Reader r(b);
    EpochRecord rec;
    if (r.u8() != kRecordFormat) return fail(group_error("неизвестный формат эпохи"));
    mls::decode(r, rec.context);
    rec.sender_data_secret = r.vec_bytes();
    rec.membership_key = r.vec_bytes();
    uint32_t n = r.u32();
    // A damaged count is caught before the loop, and the loop also stops at the first failed read,
    // so it cannot run on over missing data.
    if (n > kMaxLeaves) r.fail();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      uint32_t leaf = r.u32();
      Bytes key = r.vec_bytes();
      Credential c;
      mls::decode(r, c);
      rec.senders[leaf] = {std::move(key), std::move(c)};
    }
    rec.keys.decode(r);
    if (!r.done()) return fail(group_error("испорченная запись эпохи"));
    return rec;
  }
  ~EpochRecord() {
    wipe(sender_data_secret);
    wipe(membership_key);
  }
  // The destructor above keeps the compiler from generating moves, so they are asked for here;
  // without them moving a record would copy its keys. The declared copy constructor in turn
  // removes the default constructor, hence this line.
  EpochRecord() = default;
  EpochRecord(const EpochRecord&) = default;
  EpochRecord& operator=(const EpochRecord&) = default;
  EpochRecord(EpochRecord&&) = default;
  EpochRecord& operator=(EpochRecord&&) = default;
};

struct PendingProposal {
  // A commit can name the proposal by this hash instead of carrying it.
  Bytes ref;
  Proposal proposal;
  // The leaf that proposed it, which may differ from the leaf whose commit later names it.
  uint32_t sender = 0;
};

// Checks that a leaf supports the version, cipher suite and credential in use, its own extensions,
// and what the group's required capabilities extension lists.
Status check_capabilities(const LeafNode& leaf, const GroupContext& ctx) {
  const Capabilities& c = leaf.capabilities;
  if (!has(c.versions, kVersion10) || !has(c.cipher_suites, kSuite))
    return fail(group_error("участник не поддерживает набор шифров группы"));
  if (!has(c.credentials, leaf.credential.type)) return fail(group_error("неверный вид удостоверения"));
  // The leaf's own extensions must all be listed, the default types included; only the group's
  // requirements below leave those out.
  for (const auto& e : leaf.extensions)
    if (!has(c.extensions, e.type)) return fail(group_error("расширение листа не объявлено"));
  if (const Extension* req = find_extension(ctx.extensions, kExtRequiredCapabilities)) {
    Reader r(req->data);
    std::vector<uint16_t> exts, props, creds;
    // The extension holds three lists of 16-bit types, read in this order: extensions, proposals,
    // credentials. A changed order would check types against the wrong capability list.
    for (auto* list : {&exts, &props, &creds}) {
      Reader s = r.sub();
      while (s.ok() && !s.empty()) list->push_back(s.u16());
      s.finish();
    }
    if (!r.done()) return fail(group_error("неверные обязательные возможности"));
    for (uint16_t t : exts)
      if (!default_extension(t) && !has(c.extensions, t)) return fail(group_error("участник не поддерживает расширение группы"));
    for (uint16_t t : props)
      if (!default_proposal(t) && !has(c.proposals, t)) return fail(group_error("участник не поддерживает предложение группы"));
    for (uint16_t t : creds)
      if (!has(c.credentials, t)) return fail(group_error("участник не поддерживает удостоверение группы"));
  }
  return {};
}

// Checks a key package from outside before its leaf may enter the tree: suite, both signatures,
// lifetime, and support for the group's extensions. Whether its keys are already in the tree is
// left to check_unique_keys().
Status check_key_package(const KeyPackage& kp, const GroupContext& ctx, uint64_t now) {
  if (kp.version != kVersion10 || kp.cipher_suite != kSuite) return fail(group_error("пакет ключей другого набора шифров"));
  if (!verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature))
    return fail(ErrorKind::kCrypto, "неверная подпись пакета ключей");
  const LeafNode& leaf = kp.leaf_node;
  if (leaf.source != LeafNodeSource::kKeyPackage) return fail(group_error("неверный источник листа"));
  // A key package belongs to no group yet, so its leaf was signed with an empty group id and index
  // 0, as key_package_leaf() does.
  TRY(verify_leaf_signature(leaf, {}, 0));
  // The skew is added to now, since subtracting it from a small not_before would wrap around. With
  // now = 10000 a start of 13600 passes and 13601 fails; the end has no allowance, so now equal to
  // not_after is the last second accepted.
  if (now + kLifetimeSkew < leaf.lifetime.not_before || now > leaf.lifetime.not_after)
    return fail(group_error("срок пакета ключей истёк"));
  // One key pair opens the welcome and the other serves in the tree, so they must not be the same.
  if (kp.init_key == leaf.encryption_key) return fail(group_error("неверный пакет ключей"));
  for (const auto& e : ctx.extensions)
    if (!default_extension(e.type) && !has(leaf.capabilities.extensions, e.type))
      return fail(group_error("участник не поддерживает расширение группы"));
  return check_capabilities(leaf, ctx);
}

// No other leaf may share the leaf's keys (the leaf it replaces aside).
Status check_unique_keys(const RatchetTree& tree, const LeafNode& leaf, std::optional<uint32_t> replacing) {
  for (uint32_t i = 0; i < tree.width(); ++i) {
    // Leaf i sits at node 2 * i, so replacing leaf 3 skips node 6. Without this, a member that
    // keeps its signature key would collide with its own old leaf.
    if (replacing && i == 2 * *replacing) continue;
    const auto& n = tree.node(i);
    if (!n) continue;
    if (auto* l = std::get_if<LeafNode>(&*n)) {
      if (l->encryption_key == leaf.encryption_key || l->signature_key == leaf.signature_key)
        return fail(group_error("повторный ключ участника"));
    } else if (std::get<ParentNode>(*n).encryption_key == leaf.encryption_key) {
      return fail(group_error("повторный ключ участника"));
    }
  }
  return {};
}

Status check_extensions_supported(const RatchetTree& tree, const Extensions& exts) {
  for (uint32_t l : tree.members())
    for (const auto& e : exts)
      if (!default_extension(e.type) && !has(tree.leaf(l)->capabilities.extensions, e.type))
        return fail(group_error("участник не поддерживает расширение группы"));
  return {};
}

// Gives zero bytes up to the next multiple of 32, of which the caller uses only the size: 70 bytes
// of content need 26 to reach 96. The outer remainder turns the 32 that content of 64 would get
// into 0.
Bytes pad_size_for(size_t content) { return Bytes((kPadTo - content % kPadTo) % kPadTo); }

}  // namespace

struct Group::State {
  GroupContext context;
  RatchetTree tree;
  TreeSecrets secrets;
  // The transcript hash including the last confirmation tag; the next commit's transcript hash is
  // built on it.
  Bytes interim;
  Bytes init_secret, exporter_secret, epoch_authenticator, confirmation_key, membership_key,
      sender_data_secret, external_secret, resumption_psk;
  // Set once a commit has removed this member. Such a state can still be loaded and inspected, but
  // encrypt(), commit() and process() refuse to work with it.
  bool removed = false;
  std::vector<PendingProposal> proposals;
  // The encoded state of the next epoch. It is set and cleared together with pending_record, and
  // encode() and merge_pending_commit() rely on both being there.
  std::optional<Bytes> pending_state;
  std::optional<Bytes> pending_record;
  std::optional<Bytes> pending_message;  // the pending commit as sent
  // The leaf private key of an Update this member proposed, until a commit applies it.
  std::optional<Bytes> update_priv;

  // Not part of the stored state: epoch records loaded or made by this operation.
  std::map<uint64_t, EpochRecord> records;
  // The epochs whose records the store does not have yet; save() inserts these and updates the
  // others.
  std::set<uint64_t> new_records;
  // The reference of the key package a join used. It is kept here until save() removes that
  // package from the store.
  std::optional<Bytes> consumed_key_package;

  // Takes over the secrets that last as long as the epoch. The joiner and encryption secrets are
  // left out because they are used only while the epoch is being set up; the caller wipes `ks`
  // afterwards.
  void set_secrets(const EpochSecrets& ks) {
    init_secret = ks.init_secret;
    exporter_secret = ks.exporter_secret;
    epoch_authenticator = ks.epoch_authenticator;
    confirmation_key = ks.confirmation_key;
    membership_key = ks.membership_key;
    sender_data_secret = ks.sender_data_secret;
    external_secret = ks.external_secret;
    resumption_psk = ks.resumption_psk;
  }

  // The members' signature keys and credentials are copied in, so a late message can be verified
  // against the epoch it was sent in, even after its sender has been removed or has changed keys.
  EpochRecord make_record(ByteView encryption_secret) const {
    EpochRecord rec;
    rec.context = context;
    rec.sender_data_secret = sender_data_secret;
    rec.membership_key = membership_key;
    for (uint32_t l : tree.members()) rec.senders[l] = {tree.leaf(l)->signature_key, tree.leaf(l)->credential};
    rec.keys = SecretTree(encryption_secret, tree.leaf_count());
    return rec;
  }

  // Gives the keys of an epoch, from memory or else from the store, where a missing one means
  // kNotFound. The pointer stays good while other records are added, since a std::map does not
  // move its elements.
  Result<EpochRecord*> record(const Client& client, uint64_t epoch) {
    auto it = records.find(epoch);
    if (it != records.end()) return &it->second;
    auto bytes = client.groups->epoch(context.group_id, epoch);
    if (!bytes) return fail(Error(ErrorKind::kNotFound, "ключей этой эпохи больше нет"));
    auto rec = EpochRecord::decode(*bytes);
    wipe(*bytes);
    if (!rec) return fail(rec.error());
    // The stored record names its group and epoch, so one filed under the wrong key is refused
    // instead of being used to decrypt.
    if (rec->context.group_id != context.group_id || rec->context.epoch != epoch)
      return fail(group_error("запись другой эпохи"));
    return &records.emplace(epoch, std::move(*rec)).first->second;
  }

  // The frame of content this member sends in the current epoch.
  AuthenticatedContent own_content(ContentType type) const {
    AuthenticatedContent ac;
    ac.wire_format = WireFormat::kPrivate;
    ac.content.group_id = context.group_id;
    ac.content.epoch = context.epoch;
    ac.content.sender = {SenderType::kMember, secrets.leaf};
    ac.content.content_type = type;
    return ac;
  }

  // Encrypts signed content with the current epoch's keys; they move on only on success.
  Result<MlsMessage> seal(const Client& client, const AuthenticatedContent& ac, size_t padding) {
    EpochRecord* rec = TRY(record(client, context.epoch));
    SecretTree keys = rec->keys;
    auto pm = TRY(make_private(ac, keys, rec->sender_data_secret, padding, *client.random));
    // The used-up key is gone from memory now, but the store learns of it only at the next save().
    rec->keys = std::move(keys);
    MlsMessage m;
    m.wire_format = WireFormat::kPrivate;
    m.body = std::move(pm);
    return m;
  }

  // Hands what outlives this state to the one that replaces it: the epoch records loaded
  // or made by this operation and the key package a join used.
  void hand_over_to(State& next) {
    next.records = std::move(records);
    next.new_records = std::move(new_records);
    next.consumed_key_package = std::move(consumed_key_package);
  }

  // A copy to build the next epoch on: no records, proposals or pending commit.
  State base_of_next_epoch() const {
    // The other epoch secrets are left empty for set_secrets() to fill. update_priv is not carried
    // over either; adopt_own_update() reads it from the old state.
    State next;
    next.context = context;
    next.tree = tree;
    next.secrets = secrets;
    next.interim = interim;
    next.init_secret = init_secret;
    next.removed = removed;
    return next;
  }

  Bytes encode() const {
    Writer w;
    w.u8(kStateFormat);
    mls::encode(w, context);
    mls::encode(w, tree.to_nodes());
    w.u32(secrets.leaf);
    w.vec(secrets.leaf_priv);
    w.u32(uint32_t(secrets.parents.size()));
    for (const auto& [n, kp] : secrets.parents) {
      w.u32(n);
      w.vec(kp.priv);
      w.vec(kp.pub);
    }
    w.vec(interim);
    // These eight secrets are written without names, so this list and the one in decode() must
    // keep the same order.
    for (const Bytes* b : {&init_secret, &exporter_secret, &epoch_authenticator, &confirmation_key,
                           &membership_key, &sender_data_secret, &external_secret, &resumption_psk})
      w.vec(*b);
    w.u8(removed ? 1 : 0);
    w.u32(uint32_t(proposals.size()));
    for (const auto& p : proposals) {
      w.vec(p.ref);
      mls::encode(w, p.proposal);
      w.u32(p.sender);
    }
    w.u8(pending_state ? 1 : 0);
    if (pending_state) {
      w.vec(*pending_state);
      w.vec(*pending_record);
      // An unset message is written as empty bytes, so after loading it is set but empty;
      // is_own_pending_commit() therefore tests for both.
      w.vec(pending_message ? *pending_message : Bytes{});
    }
    w.u8(update_priv ? 1 : 0);
    if (update_priv) w.vec(*update_priv);
    return w.take();
  }

  // Reads a stored state strictly: counts are bounded, flags must be 0 or 1 and no bytes may be
  // left over. On failure the half-read State is destroyed, which wipes the secrets read so far.
  static Result<std::unique_ptr<State>> decode(ByteView b) {
    Reader r(b);
    auto s = std::make_unique<State>();
    const uint8_t format = r.u8();
    if (format != kStateFormat && format != 1) return fail(group_error("неизвестный формат состояния группы"));
    mls::decode(r, s->context);
    TreeNodes nodes;
    mls::decode(r, nodes);
    s->secrets.leaf = r.u32();
    s->secrets.leaf_priv = r.vec_bytes();
    uint32_t n = r.u32();
    // A tree with n leaves has 2n - 1 nodes, so more private keys than twice the leaf limit cannot
    // be genuine.
    if (n > 2 * kMaxLeaves) r.fail();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      uint32_t node = r.u32();
      KeyPair kp;
      kp.priv = r.vec_bytes();
      kp.pub = r.vec_bytes();
      s->secrets.parents[node] = std::move(kp);
    }
    s->interim = r.vec_bytes();
    for (Bytes* x : {&s->init_secret, &s->exporter_secret, &s->epoch_authenticator, &s->confirmation_key,
                     &s->membership_key, &s->sender_data_secret, &s->external_secret, &s->resumption_psk})
      *x = r.vec_bytes();
    uint8_t removed = r.u8();
    if (removed > 1) r.fail();
    s->removed = removed == 1;
    n = r.u32();
    if (n > kMaxPendingProposals) r.fail();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      PendingProposal p;
      p.ref = r.vec_bytes();
      mls::decode(r, p.proposal);
      p.sender = r.u32();
      s->proposals.push_back(std::move(p));
    }
    uint8_t pending = r.u8();
    if (pending > 1) r.fail();
    if (pending == 1) {
      s->pending_state = r.vec_bytes();
      s->pending_record = r.vec_bytes();
      // Format 1 has no such field, and reading it would take the bytes of the update flag that
      // follows. The message then stays unset, and a returning commit is not recognised as ours.
      if (format >= 2) s->pending_message = r.vec_bytes();
    }
    uint8_t update = r.u8();
    if (update > 1) r.fail();
    if (update == 1) s->update_priv = r.vec_bytes();
    if (!r.done()) return fail(group_error("испорченное состояние группы"));
    s->tree = TRY(RatchetTree::from_nodes(std::move(nodes)));
    // Only a removed member may be without a leaf of its own; other code dereferences tree.leaf()
    // for the own leaf without a check.
    if (!s->removed && !s->tree.leaf(s->secrets.leaf)) return fail(group_error("испорченное состояние группы"));
    return s;
  }

  ~State() {
    secrets.wipe_all();
    for (Bytes* b : {&init_secret, &exporter_secret, &epoch_authenticator, &confirmation_key, &membership_key,
                     &sender_data_secret, &external_secret, &resumption_psk})
      wipe(*b);
    if (pending_state) wipe(*pending_state);
    if (pending_record) wipe(*pending_record);
    if (update_priv) wipe(*update_priv);
  }
  State() = default;
  // With the destructor and this constructor declared there is no move, so `s = std::move(next)`
  // copies a State. The source keeps its secrets until its own destructor wipes them.
  State(const State&) = default;
};

Bytes key_package_ref(const KeyPackage& kp) { return ref_hash("MLS 1.0 KeyPackage Reference", encode(kp)); }
// The hash covers the signed message around the proposal, so the same proposal signed by two
// members has two references.
Bytes proposal_ref(const AuthenticatedContent& ac) { return ref_hash("MLS 1.0 Proposal Reference", encode(ac)); }

namespace {

// Fills in who the client is. The encryption key, source and signature are the caller's to add,
// the signature last.
LeafNode own_leaf_template(const Client& client) {
  LeafNode leaf;
  leaf.signature_key = client.signature_pub;
  leaf.credential = client.credential;
  leaf.capabilities = client.capabilities;
  return leaf;
}

// Makes a signed leaf for a member not yet in a tree; make_key_package() and Group::create() both
// start from it. The lifetime runs from now for lifetime_seconds.
Result<LeafNode> key_package_leaf(const Client& client, Bytes encryption_pub) {
  LeafNode leaf = own_leaf_template(client);
  leaf.encryption_key = std::move(encryption_pub);
  leaf.source = LeafNodeSource::kKeyPackage;
  uint64_t now = client.now_seconds();
  leaf.lifetime = {now, now + client.lifetime_seconds};
  leaf.signature = TRY(sign_with_label(client.signature_priv, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0)));
  return leaf;
}

// What is kept on the device for a published key package: the public part and the private halves
// of its two keys, which join() needs to open a welcome.
struct KeyPackageRecord {
  KeyPackage kp;
  Bytes init_priv, encryption_priv;
};

Bytes encode_record(const KeyPackageRecord& r) {
  Writer w;
  w.u8(kKeyPackageFormat);
  encode(w, r.kp);
  w.vec(r.init_priv);
  w.vec(r.encryption_priv);
  return w.take();
}

Result<KeyPackageRecord> decode_record(ByteView b) {
  Reader r(b);
  KeyPackageRecord rec;
  if (r.u8() != kKeyPackageFormat) return fail(group_error("неизвестный формат пакета ключей"));
  decode(r, rec.kp);
  rec.init_priv = r.vec_bytes();
  rec.encryption_priv = r.vec_bytes();
  if (!r.done()) return fail(decode_error("пакет ключей"));
  return rec;
}

}  // namespace

// Reads only the public part of a stored record; the private keys decoded along with it are wiped
// before returning.
Result<KeyPackage> key_package_of_record(ByteView record) {
  auto rec = TRY(decode_record(record));
  wipe(rec.init_priv);
  wipe(rec.encryption_priv);
  return std::move(rec.kp);
}

Status store_key_package(const Client& client, const KeyPackage& kp, ByteView init_priv, ByteView encryption_priv) {
  KeyPackageRecord rec{kp, Bytes(init_priv.begin(), init_priv.end()), Bytes(encryption_priv.begin(), encryption_priv.end())};
  Bytes record = encode_record(rec);
  // Filed under the package's reference, because a welcome names its recipients by that reference
  // and join() looks them up with it.
  Status st = client.key_packages->insert(key_package_ref(kp), record);
  // The copies are wiped whether or not the insert succeeded; only then is its status returned.
  wipe(record);
  wipe(rec.init_priv);
  wipe(rec.encryption_priv);
  return st;
}

Result<MlsMessage> make_key_package(const Client& client) {
  // The two pairs come from separate random seeds, as check_key_package() refuses a package whose
  // init key equals its leaf key.
  KeyPair init = hpke_derive_key_pair(client.random->bytes(32));
  KeyPair enc = hpke_derive_key_pair(client.random->bytes(32));
  KeyPackageRecord rec;
  rec.kp.cipher_suite = kSuite;
  rec.kp.init_key = init.pub;
  rec.kp.leaf_node = TRY(key_package_leaf(client, enc.pub));
  // The outer signature covers the finished leaf, so the leaf has to be made and signed first.
  rec.kp.signature = TRY(sign_with_label(client.signature_priv, "KeyPackageTBS", key_package_tbs(rec.kp)));
  rec.init_priv = std::move(init.priv);
  rec.encryption_priv = std::move(enc.priv);
  Bytes record = encode_record(rec);
  Status st = client.key_packages->insert(key_package_ref(rec.kp), record);
  wipe(record);
  wipe(rec.init_priv);
  wipe(rec.encryption_priv);
  // A package that could not be stored is not given out, since a welcome for it could never be
  // opened here.
  if (!st) return fail(st.error());
  MlsMessage m;
  m.wire_format = WireFormat::kKeyPackage;
  m.body = rec.kp;
  return m;
}

Group::Group() = default;
Group::~Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::Group(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Starts a group with the client as its only member. Nothing is stored until save() is called.
Result<Group> Group::create(const Client& client, ByteView group_id, Extensions context_extensions) {
  auto s = std::make_unique<State>();
  KeyPair enc = hpke_derive_key_pair(client.random->bytes(32));
  LeafNode leaf = TRY(key_package_leaf(client, enc.pub));
  s->context.cipher_suite = kSuite;
  s->context.group_id.assign(group_id.begin(), group_id.end());
  s->context.extensions = std::move(context_extensions);
  // The creator is held to the same rules as later members, so a group cannot start with
  // extensions its first member does not support.
  TRY(check_capabilities(leaf, s->context));
  s->tree = RatchetTree(std::move(leaf));
  TRY(check_extensions_supported(s->tree, s->context.extensions));
  s->secrets.leaf = 0;
  s->secrets.leaf_priv = std::move(enc.priv);
  // The tree hash has to be in place before the context is encoded for the key schedule, or the
  // secrets would belong to a different context.
  s->context.tree_hash = s->tree.tree_hash();
  // There is no earlier epoch to derive from, so the first one starts from a random joiner secret,
  // wiped as soon as the key schedule has run.
  Bytes joiner = client.random->bytes(kHashSize);
  EpochSecrets ks = key_schedule_from_joiner(joiner, {}, encode(s->context));
  wipe(joiner);
  s->set_secrets(ks);
  // No commit has been made yet, so the confirmation tag is taken over an empty transcript hash.
  // The first commit builds on this value.
  s->interim = interim_transcript_hash({}, mac(ks.confirmation_key, {}));
  s->records.emplace(0, s->make_record(ks.encryption_secret));
  s->new_records.insert(0);
  ks.wipe_all();
  return Group(std::move(s));
}

Result<Group> Group::load(const Client& client, ByteView group_id) {
  auto bytes = client.groups->state(group_id);
  if (!bytes) return fail(Error(ErrorKind::kNotFound, "этой группы на устройстве нет"));
  auto s = State::decode(*bytes);
  wipe(*bytes);
  if (!s) return fail(s.error());
  // Guards against a store that returns another group's state for this id.
  if ((*s)->context.group_id != Bytes(group_id.begin(), group_id.end()))
    return fail(group_error("состояние другой группы"));
  return Group(std::move(*s));
}

// Enters a group from a welcome: finds our key package, decrypts the group secrets with it and
// then the group info, checks the tree and signatures, and derives the epoch. A failure at one of
// these steps leaves the stored key package where it is.
Result<Group> Group::join(const Client& client, const Welcome& welcome, const RatchetTree* outside_tree) {
  if (welcome.cipher_suite != kSuite) return fail(group_error("приглашение другого набора шифров"));
  std::optional<KeyPackageRecord> rec;
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets) {
    auto stored = TRY(client.key_packages->get(s.new_member));
    // A welcome may be addressed to several new members, and entries that are not in our store
    // belong to others.
    if (!stored) continue;
    auto r = decode_record(*stored);
    wipe(*stored);
    if (!r) return fail(r.error());
    // The reference is computed again from the stored package, so a record filed under the wrong
    // reference is passed over.
    if (key_package_ref(r->kp) != s.new_member) continue;
    rec = std::move(*r);
    mine = &s;
    break;
  }
  if (!rec) return fail(Error(ErrorKind::kNotFound, "нет пакета ключей для этого приглашения"));
  // The encrypted group info is part of this decryption's context, so secrets taken from another
  // welcome do not open here. commit() seals with the same context.
  Bytes gs_bytes =
      TRY(decrypt_with_label(rec->init_priv, "Welcome", welcome.encrypted_group_info, mine->encrypted_group_secrets));
  auto gs = decode_exact<GroupSecrets>(gs_bytes, "секреты группы");
  wipe(gs_bytes);
  if (!gs) return fail(gs.error());
  if (!gs->psks.empty()) return fail(Error(ErrorKind::kUnsupported, std::string(kPskRefusal)));
  Bytes ws = welcome_secret(gs->joiner_secret, {});
  auto [key, nonce] = welcome_key_nonce(ws);
  wipe(ws);
  auto gi_bytes = aead_open(key, nonce, {}, welcome.encrypted_group_info);
  wipe(key);
  if (!gi_bytes) return fail(ErrorKind::kCrypto, "сведения о группе не расшифрованы");
  GroupInfo gi = TRY(decode_exact<GroupInfo>(*gi_bytes, "сведения о группе"));
  const GroupContext& ctx = gi.group_context;
  if (ctx.version != kVersion10 || ctx.cipher_suite != kSuite) return fail(group_error("группа другого набора шифров"));
  const Extension* tree_ext = find_extension(gi.extensions, kExtRatchetTree);
  if (!tree_ext && !outside_tree) return fail(group_error("в приглашении нет дерева группы"));
  // The tree inside the welcome is preferred; outside_tree is used only when there is none.
  RatchetTree tree = tree_ext ? TRY(RatchetTree::decode(tree_ext->data)) : *outside_tree;
  // This ties the tree, which may have come by another way, to the context that the signer's
  // signature covers below.
  if (tree.tree_hash() != ctx.tree_hash) return fail(group_error("дерево не сходится с группой"));
  TRY(tree.verify_leaves(ctx.group_id));
  TRY(tree.verify_parent_hashes());
  const LeafNode* signer = tree.leaf(gi.signer);
  if (!signer || !verify_with_label(signer->signature_key, "GroupInfoTBS", group_info_tbs(gi), gi.signature))
    return fail(ErrorKind::kCrypto, "неверная подпись сведений о группе");
  std::optional<uint32_t> own;
  // Our leaf is found by comparing the whole leaf with the one in our key package, since the
  // welcome does not say which index we were given.
  for (uint32_t l : tree.members())
    if (*tree.leaf(l) == rec->kp.leaf_node) own = l;
  if (!own) return fail(group_error("нас нет в дереве группы"));

  auto s = std::make_unique<State>();
  s->context = ctx;
  s->tree = std::move(tree);
  s->secrets.leaf = *own;
  s->secrets.leaf_priv = rec->encryption_priv;
  EpochSecrets ks = key_schedule_from_joiner(gs->joiner_secret, {}, encode(ctx));
  // A matching tag shows that our key schedule reached the same secrets as the committer's.
  if (!equal_const_time(mac(ks.confirmation_key, ctx.confirmed_transcript_hash), gi.confirmation_tag)) {
    ks.wipe_all();
    return fail(ErrorKind::kCrypto, "неверная метка подтверждения");
  }
  // A path secret comes with a commit that renewed the committer's path; it gives us the private
  // keys from the lowest shared node up.
  if (gs->path_secret) {
    std::vector<uint32_t> fdp = s->tree.filtered_direct_path(gi.signer);
    size_t at = 0;
    while (at < fdp.size() && !tree_math::is_ancestor(fdp[at], 2 * *own)) ++at;
    if (at == fdp.size()) return fail(group_error("лишний секрет пути"));
    Bytes commit_secret = TRY(s->secrets.absorb_path(s->tree, fdp, at, *gs->path_secret));
    // The joiner secret has already given us the epoch, so the commit secret is not needed.
    wipe(commit_secret);
  }
  s->set_secrets(ks);
  s->interim = interim_transcript_hash(ctx.confirmed_transcript_hash, gi.confirmation_tag);
  s->records.emplace(ctx.epoch, s->make_record(ks.encryption_secret));
  s->new_records.insert(ctx.epoch);
  s->consumed_key_package = mine->new_member;
  ks.wipe_all();
  wipe(rec->init_priv);
  wipe(rec->encryption_priv);
  wipe(gs->joiner_secret);
  return Group(std::move(s));
}

// Writes the state and the records held in memory to the store. Records never loaded by this
// object are not touched.
void Group::save(const Client& client) {
  std::vector<std::pair<uint64_t, Bytes>> inserted, updated;
  for (const auto& [epoch, rec] : s_->records)
    (s_->new_records.contains(epoch) ? inserted : updated).emplace_back(epoch, rec.encode());
  client.groups->write(s_->context.group_id, s_->encode(), std::move(inserted), std::move(updated));
  s_->new_records.clear();
  if (s_->consumed_key_package) {
    // The key package goes only after the group is written, so a stop between the two leaves a
    // spare package and not a lost membership.
    client.key_packages->remove(*s_->consumed_key_package);
    s_->consumed_key_package.reset();
  }
}

const Bytes& Group::group_id() const { return s_->context.group_id; }
uint64_t Group::epoch() const { return s_->context.epoch; }
const GroupContext& Group::context() const { return s_->context; }
const RatchetTree& Group::tree() const { return s_->tree; }
uint32_t Group::own_leaf() const { return s_->secrets.leaf; }
Bytes Group::epoch_authenticator() const { return s_->epoch_authenticator; }
bool Group::removed() const { return s_->removed; }
Bytes Group::encode_state() const { return s_->encode(); }

Bytes Group::export_secret(std::string_view label, ByteView context, size_t length) const {
  return exporter(s_->exporter_secret, label, context, length);
}

std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (uint32_t l : s_->tree.members()) out.push_back({l, s_->tree.leaf(l)});
  return out;
}

// Runs the checks commit() will make on the package against the present tree. It does not compare
// several packages meant for one commit with each other; resolve() does that.
Status Group::check_add(const Client& client, const KeyPackage& kp) const {
  TRY(check_key_package(kp, s_->context, client.now_seconds()));
  return check_unique_keys(s_->tree, kp.leaf_node, std::nullopt);
}

bool Group::has_pending_commit() const { return s_->pending_state.has_value(); }

// Drops the prepared next epoch and stays in the current one. The message key that sealed the
// commit remains used up.
void Group::discard_pending_commit() {
  if (s_->pending_state) wipe(*s_->pending_state);
  if (s_->pending_record) wipe(*s_->pending_record);
  s_->pending_state.reset();
  s_->pending_record.reset();
  s_->pending_message.reset();
}

Status Group::merge_pending_commit() {
  if (!s_->pending_state) return fail(Error(ErrorKind::kNotFound, "нет ожидающего изменения"));
  // Both parts are decoded before the group is touched, so a damaged one leaves the current epoch
  // and its pending commit as they were.
  auto next = TRY(State::decode(*s_->pending_state));
  auto rec = TRY(EpochRecord::decode(*s_->pending_record));
  s_->hand_over_to(*next);
  uint64_t epoch = next->context.epoch;
  // This must follow hand_over_to(), which replaces the whole record map of `next` and would throw
  // the new epoch's record away.
  next->records.insert_or_assign(epoch, std::move(rec));
  next->new_records.insert(epoch);
  s_ = std::move(next);
  return {};
}

Result<MlsMessage> Group::encrypt(const Client& client, ByteView payload, ByteView authenticated_data) {
  if (s_->removed) return fail(Error(ErrorKind::kDenied, "это устройство больше не в группе"));
  AuthenticatedContent ac = s_->own_content(ContentType::kApplication);
  FramedContent& c = ac.content;
  c.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  c.application_data.assign(payload.begin(), payload.end());
  ac.auth.signature = TRY(sign_content(WireFormat::kPrivate, c, s_->context, client.signature_priv));
  // The signature is made first because its length counts towards the padding. A payload of 100
  // bytes with a 64-byte signature gives 100 + 4 + 64 + 2 = 170, and 22 zero bytes fill it up to
  // 192.
  size_t size = payload.size() + 4 + ac.auth.signature.size() + 2;
  return s_->seal(client, ac, pad_size_for(size).size());
}

Result<MlsMessage> Group::test_propose_update(const Client& client) {
  if (s_->removed) return fail(Error(ErrorKind::kDenied, "это устройство больше не в группе"));
  if (s_->proposals.size() >= kMaxPendingProposals) return fail(ErrorKind::kLimit, "слишком много предложений");
  KeyPair enc = hpke_derive_key_pair(client.random->bytes(32));
  Proposal p;
  p.type = ProposalType::kUpdate;
  p.update = *s_->tree.leaf(s_->secrets.leaf);
  p.update.encryption_key = enc.pub;
  p.update.source = LeafNodeSource::kUpdate;
  // The copied leaf may come from a key package or a commit, whose lifetime or parent hash does
  // not belong in an Update.
  p.update.lifetime = {};
  p.update.parent_hash.clear();
  // An Update is signed for this group and leaf index, unlike a key package leaf, so it cannot be
  // used elsewhere; resolve() verifies it with the same values.
  p.update.signature = TRY(sign_with_label(client.signature_priv, "LeafNodeTBS",
                                           leaf_node_tbs(p.update, s_->context.group_id, s_->secrets.leaf)));
  AuthenticatedContent ac = s_->own_content(ContentType::kProposal);
  FramedContent& c = ac.content;
  c.proposal = std::move(p);
  ac.auth.signature = TRY(sign_content(WireFormat::kPrivate, c, s_->context, client.signature_priv));
  MlsMessage m = TRY(s_->seal(client, ac, 0));
  // Kept like a received proposal, so a commit naming it by reference applies here too.
  s_->proposals.push_back({proposal_ref(ac), ac.content.proposal, s_->secrets.leaf});
  // One private key is kept, that of the latest Update, so an earlier one can no longer be applied
  // here.
  if (s_->update_priv) wipe(*s_->update_priv);
  s_->update_priv = std::move(enc.priv);
  return m;
}

// Sends a pre-shared key proposal without adding it to our own list. take_proposal() on the
// receiving side refuses this kind.
Result<MlsMessage> Group::test_propose_psk(const Client& client, ByteView psk_id) {
  if (s_->removed) return fail(Error(ErrorKind::kDenied, "это устройство больше не в группе"));
  Proposal p;
  p.type = ProposalType::kPsk;
  p.psk.type = PskType::kExternal;
  p.psk.psk_id.assign(psk_id.begin(), psk_id.end());
  p.psk.psk_nonce = client.random->bytes(32);
  AuthenticatedContent ac = s_->own_content(ContentType::kProposal);
  FramedContent& c = ac.content;
  c.proposal = std::move(p);
  ac.auth.signature = TRY(sign_content(WireFormat::kPrivate, c, s_->context, client.signature_priv));
  return s_->seal(client, ac, 0);
}

namespace {

// The proposals of a commit in the order they apply, with their senders, checked
// against the rules every member enforces.
struct Resolved {
  // Holds at most one entry, as resolve() refuses a second; a vector serves as an optional here.
  std::vector<Proposal> gce;
  std::vector<std::pair<uint32_t, LeafNode>> updates;
  std::vector<uint32_t> removes;
  // Keeps the order of the list, so the i-th leaf returned by apply() belongs to the i-th package
  // here.
  std::vector<KeyPackage> adds;
};

// Sorts the proposals by kind and checks each against the tree and context before the commit.
// Because that tree still holds members about to be removed, an Add that reuses one of their keys
// in the same commit is refused.
Result<Resolved> resolve(const std::vector<std::pair<Proposal, uint32_t>>& list, uint32_t committer,
                         const RatchetTree& tree, const GroupContext& ctx, uint64_t now) {
  Resolved r;
  // The leaves already updated or removed by this commit: an Update from leaf 3 together with a
  // Remove of leaf 3 fails at the second of them.
  std::set<uint32_t> touched;
  for (const auto& [p, sender] : list) {
    switch (p.type) {
      case ProposalType::kAdd:
        TRY(check_key_package(p.add, ctx, now));
        TRY(check_unique_keys(tree, p.add.leaf_node, std::nullopt));
        // The packages are not in the tree yet, so they also have to be compared with each other.
        for (const auto& other : r.adds)
          if (other.leaf_node.signature_key == p.add.leaf_node.signature_key ||
              other.leaf_node.encryption_key == p.add.leaf_node.encryption_key)
            return fail(group_error("повторный ключ участника"));
        r.adds.push_back(p.add);
        break;
      case ProposalType::kUpdate:
        // The committer renews its own leaf through the commit's path, so an Update from it would
        // set the same leaf twice.
        if (sender == committer) return fail(group_error("обновление от автора изменения"));
        if (!tree.leaf(sender) || !touched.insert(sender).second) return fail(group_error("неверное обновление"));
        if (p.update.source != LeafNodeSource::kUpdate) return fail(group_error("неверный источник листа"));
        TRY(verify_leaf_signature(p.update, ctx.group_id, sender));
        TRY(check_capabilities(p.update, ctx));
        TRY(check_unique_keys(tree, p.update, sender));
        r.updates.emplace_back(sender, p.update);
        break;
      case ProposalType::kRemove:
        if (p.remove == committer) return fail(group_error("автор изменения не исключает себя"));
        if (!tree.leaf(p.remove) || !touched.insert(p.remove).second)
          return fail(group_error("неверное исключение"));
        r.removes.push_back(p.remove);
        break;
      case ProposalType::kGroupContextExtensions:
        if (!r.gce.empty()) return fail(group_error("два изменения расширений в одном изменении"));
        r.gce.push_back(p);
        break;
      case ProposalType::kPsk:
        return fail(Error(ErrorKind::kUnsupported, std::string(kPskRefusal)));
      default:
        return fail(Error(ErrorKind::kUnsupported, "такое предложение не поддерживается"));
    }
  }
  return r;
}

// Applies resolved proposals to `tree` and `ctx`; gives the leaves of added members.
Result<std::vector<uint32_t>> apply(const Resolved& r, RatchetTree& tree, GroupContext& ctx) {
  for (const auto& [leaf, node] : r.updates) tree.update_leaf(leaf, node);
  // Removals go before additions, so a new member may take over a leaf freed by the same commit.
  // take_commit() has to allow for that.
  for (uint32_t l : r.removes) tree.remove_leaf(l);
  std::vector<uint32_t> joiners;
  for (const auto& kp : r.adds) joiners.push_back(TRY(tree.add_leaf(kp.leaf_node)));
  if (!r.gce.empty()) {
    // Checked on the changed tree: removed members no longer count, and new ones must support the
    // new extensions as well.
    TRY(check_extensions_supported(tree, r.gce[0].extensions));
    ctx.extensions = r.gce[0].extensions;
  }
  return joiners;
}

// Gathers what the client's filter needs to judge a commit. The view points into the tree, context
// and list it is given, so it is valid only while they live and stay unchanged.
CommitView view_of(Direction d, uint32_t committer, const RatchetTree& tree, const GroupContext& ctx,
                   const std::vector<std::pair<Proposal, uint32_t>>& list, const LeafNode* new_leaf) {
  CommitView v;
  v.direction = d;
  v.committer = committer;
  v.committer_is_member = tree.leaf(committer) != nullptr;
  v.tree = &tree;
  v.context = &ctx;
  v.committer_old_leaf = tree.leaf(committer);
  v.committer_new_leaf = new_leaf;
  for (const auto& [p, sender] : list) {
    // old_leaf is the leaf the proposal replaces or removes, and stays null for the other kinds.
    ProposalView pv{&p, sender, nullptr};
    if (p.type == ProposalType::kUpdate) pv.old_leaf = tree.leaf(sender);
    if (p.type == ProposalType::kRemove) pv.old_leaf = tree.leaf(p.remove);
    v.proposals.push_back(pv);
  }
  return v;
}

// Tells whether a commit must carry a new path: one with only Adds need not, one with a Remove
// must, and an empty one must since renewing keys is all it does.
bool needs_path(const std::vector<std::pair<Proposal, uint32_t>>& list) {
  if (list.empty()) return true;
  for (const auto& [p, s] : list)
    if (p.type != ProposalType::kAdd && p.type != ProposalType::kPsk && p.type != ProposalType::kReinit)
      return true;
  return false;
}

}  // namespace

// Builds a commit from the arguments alone, without the proposals received earlier, plus a welcome
// if members are added. The group stays in its epoch; the result waits as the pending commit.
Result<CommitResult> Group::commit(const Client& client, const std::vector<KeyPackage>& adds,
                                   const std::vector<uint32_t>& removes, std::optional<Extensions> extensions) {
  if (s_->removed) return fail(Error(ErrorKind::kDenied, "это устройство больше не в группе"));
  const uint32_t own = s_->secrets.leaf;
  std::vector<std::pair<Proposal, uint32_t>> list;
  for (const auto& kp : adds) {
    Proposal p;
    p.type = ProposalType::kAdd;
    p.add = kp;
    list.emplace_back(std::move(p), own);
  }
  for (uint32_t l : removes) {
    Proposal p;
    p.type = ProposalType::kRemove;
    p.remove = l;
    list.emplace_back(std::move(p), own);
  }
  if (extensions) {
    Proposal p;
    p.type = ProposalType::kGroupContextExtensions;
    p.extensions = *extensions;
    list.emplace_back(std::move(p), own);
  }
  // Our own proposals pass the same checks a receiver makes, so a request to remove ourselves or
  // to add a duplicate key fails here.
  Resolved resolved = TRY(resolve(list, own, s_->tree, s_->context, client.now_seconds()));

  State next = s_->base_of_next_epoch();
  std::vector<uint32_t> joiners = TRY(apply(resolved, next.tree, next.context));
  GroupContext provisional = next.context;
  provisional.epoch = s_->context.epoch + 1;
  // The new leaf takes the client's present credential, capabilities and signature key, so a
  // change to them reaches the group with the next commit.
  LeafNode leaf = *s_->tree.leaf(own);
  leaf.credential = client.credential;
  leaf.capabilities = client.capabilities;
  leaf.signature_key = client.signature_pub;
  CreatedPath created = TRY(create_update_path(next.tree, next.secrets, leaf, client.signature_priv, provisional,
                                               joiners, *client.random));
  // The filter sees the tree before the change and the new leaf beside it. It runs before the
  // message key is spent or something is set as pending, so a refusal costs nothing.
  if (client.filter)
    TRY(client.filter(view_of(Direction::kBuild, own, s_->tree, s_->context, list, &created.path.leaf_node)));

  AuthenticatedContent ac = s_->own_content(ContentType::kCommit);
  FramedContent& c = ac.content;
  for (auto& [p, sender] : list) c.commit.proposals.push_back({false, p, {}});
  c.commit.path = created.path;
  ac.auth.signature = TRY(sign_content(WireFormat::kPrivate, c, s_->context, client.signature_priv));
  // The order is fixed by what depends on what: the signature enters the transcript hash, the hash
  // enters the context, the context gives the key schedule, and that gives the confirmation tag.
  // The tag can therefore not be part of what is signed.
  provisional.confirmed_transcript_hash =
      confirmed_transcript_hash(s_->interim, WireFormat::kPrivate, c, ac.auth.signature);
  next.context = provisional;
  Bytes ctx_bytes = encode(next.context);
  EpochSecrets ks = key_schedule(s_->init_secret, created.commit_secret, {}, ctx_bytes);
  wipe(created.commit_secret);
  ac.auth.confirmation_tag = mac(ks.confirmation_key, next.context.confirmed_transcript_hash);
  next.interim = interim_transcript_hash(next.context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  next.set_secrets(ks);
  EpochRecord next_record = next.make_record(ks.encryption_secret);

  CommitResult out;
  // The epoch the commit is sent in, one below the epoch it leads to.
  out.epoch = s_->context.epoch;
  if (!joiners.empty()) {
    GroupInfo gi;
    gi.group_context = next.context;
    // The whole tree travels in the welcome, so join() needs no outside_tree for groups invited
    // this way.
    gi.extensions.push_back({kExtRatchetTree, next.tree.encode()});
    gi.confirmation_tag = ac.auth.confirmation_tag;
    gi.signer = own;
    gi.signature = TRY(sign_with_label(client.signature_priv, "GroupInfoTBS", group_info_tbs(gi)));
    Bytes ws = welcome_secret(ks.joiner_secret, {});
    auto [key, nonce] = welcome_key_nonce(ws);
    wipe(ws);
    Welcome w;
    w.cipher_suite = kSuite;
    auto egi = aead_seal(key, nonce, {}, encode(gi));
    wipe(key);
    if (!egi) return fail(egi.error());
    w.encrypted_group_info = std::move(*egi);
    for (size_t i = 0; i < joiners.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret = ks.joiner_secret;
      // Each new member gets the secret of the first node that lies above its leaf, and join()
      // looks for the matching node on our path. It gets one secret only and derives those above
      // it.
      for (const auto& [node, ps] : created.path_secrets)
        if (tree_math::is_ancestor(node, 2 * joiners[i])) {
          gs.path_secret = ps;
          break;
        }
      Bytes plain = encode(gs);
      auto ct = encrypt_with_label(resolved.adds[i].init_key, "Welcome", w.encrypted_group_info, plain, *client.random);
      wipe(plain);
      wipe(gs.joiner_secret);
      if (!ct) return fail(ct.error());
      w.secrets.push_back({key_package_ref(resolved.adds[i]), std::move(*ct)});
    }
    MlsMessage wm;
    wm.wire_format = WireFormat::kWelcome;
    wm.body = std::move(w);
    out.welcome = std::move(wm);
  }
  for (auto& [node, ps] : created.path_secrets) wipe(ps);
  ks.wipe_all();
  // Sealed last: the epoch's keys move on only when the whole commit is made.
  out.commit = TRY(s_->seal(client, ac, 0));
  s_->pending_state = next.encode();
  // State and record are kept encoded, the form in which save() stores them;
  // merge_pending_commit() decodes both.
  s_->pending_record = next_record.encode();
  // The exact bytes are kept so that the commit can be recognised when it comes back.
  s_->pending_message = encode(out.commit);
  return out;
}

// Other kinds, such as a welcome or a key package, are not sent within an epoch and give nothing.
std::optional<uint64_t> message_epoch(const MlsMessage& m) {
  if (auto* p = std::get_if<PublicMessage>(&m.body)) return p->content.epoch;
  if (auto* p = std::get_if<PrivateMessage>(&m.body)) return p->epoch;
  return std::nullopt;
}

std::optional<Bytes> message_group_id(const MlsMessage& m) {
  if (auto* p = std::get_if<PublicMessage>(&m.body)) return p->content.group_id;
  if (auto* p = std::get_if<PrivateMessage>(&m.body)) return p->group_id;
  return std::nullopt;
}

namespace {

using State = Group::State;

// A received message opened and not yet taken. Its epoch record's keys move on only
// when the message is taken, so `keys` holds them apart until then.
struct Opened {
  AuthenticatedContent ac;
  uint64_t epoch = 0;
  EpochRecord* rec = nullptr;  // null: a public message of the current epoch
  SecretTree keys;
};

// Our own pending commit coming back (through the group's home or a catch-up) cannot be
// opened here (its key is used up), but it is the commit we made.
bool is_own_pending_commit(const State& s, const MlsMessage& message) {
  // Compares the whole encoded message, so a different commit, even one from us for the same
  // epoch, does not match.
  return s.pending_state && s.pending_message && !s.pending_message->empty() && encode(message) == *s.pending_message;
}

// Called after the merge, so the epoch and credential are those of the new epoch.
Received own_commit_received(const State& s) {
  Received own;
  own.kind = Received::Kind::kCommit;
  own.sender = s.secrets.leaf;
  own.sender_credential = s.tree.leaf(s.secrets.leaf)->credential;
  own.epoch = s.context.epoch;
  return own;
}

Result<Opened> open_message(State& s, const Client& client, const MlsMessage& message, uint64_t epoch) {
  Opened o;
  o.epoch = epoch;
  if (auto* pm = std::get_if<PrivateMessage>(&message.body)) {
    // Late application messages of an earlier epoch are still read, but a proposal or commit can
    // act only on the current tree.
    if (epoch < s.context.epoch && pm->content_type != ContentType::kApplication)
      return fail(group_error("изменение прошлой эпохи"));
    o.rec = TRY(s.record(client, epoch));
    o.keys = o.rec->keys;
    auto opened = TRY(open_private(*pm, o.keys, o.rec->sender_data_secret));
    o.ac = std::move(opened.content);
  } else {
    // A public message is checked with the membership key of the current state, so earlier epochs
    // cannot be read this way.
    if (epoch != s.context.epoch) return fail(group_error("изменение прошлой эпохи"));
    o.ac = TRY(open_public(std::get<PublicMessage>(message.body), s.context, s.membership_key));
  }
  return o;
}

// The sender's credential once its signature holds: a private message is checked against
// the members of its own epoch, a public one against the current tree.
Result<const Credential*> verified_sender(const State& s, const Opened& o) {
  const uint32_t sender = o.ac.content.sender.index;
  const Bytes* sig_key = nullptr;
  const Credential* credential = nullptr;
  const GroupContext* ctx = &s.context;
  if (o.rec) {
    auto it = o.rec->senders.find(sender);
    if (it != o.rec->senders.end()) {
      sig_key = &it->second.first;
      credential = &it->second.second;
    }
    ctx = &o.rec->context;
  } else if (const LeafNode* l = s.tree.leaf(sender)) {
    sig_key = &l->signature_key;
    credential = &l->credential;
  }
  if (!sig_key) return fail(group_error("отправитель не участник группы"));
  if (!verify_content(o.ac, *ctx, *sig_key)) return fail(ErrorKind::kCrypto, "неверная подпись сообщения");
  // Our own proposals and commits were recorded when we made them, so an echo is refused here. The
  // expected echo of a pending commit is handled earlier, in process().
  if (sender == s.secrets.leaf && o.ac.content.content_type != ContentType::kApplication)
    return fail(group_error("своё изменение"));
  return credential;
}

Received take_application(State& s, Opened& o, Received out) {
  out.kind = Received::Kind::kApplication;
  out.application_data = o.ac.content.application_data;
  out.epoch = s.context.epoch;
  // A public application message is refused by open_public(), so `rec` is never null here.
  o.rec->keys = std::move(o.keys);
  return out;
}

// Puts a proposal aside until a commit names it. Only its kind is checked here; resolve() examines
// keys, signatures and leaves when a commit uses it.
Result<Received> take_proposal(State& s, Opened& o, Received out) {
  const Proposal& p = o.ac.content.proposal;
  if (p.type == ProposalType::kPsk) return fail(Error(ErrorKind::kUnsupported, std::string(kPskRefusal)));
  if (p.type != ProposalType::kUpdate && p.type != ProposalType::kRemove && p.type != ProposalType::kAdd &&
      p.type != ProposalType::kGroupContextExtensions)
    return fail(Error(ErrorKind::kUnsupported, "такое предложение не поддерживается"));
  if (s.proposals.size() >= kMaxPendingProposals) return fail(ErrorKind::kLimit, "слишком много предложений");
  s.proposals.push_back({proposal_ref(o.ac), p, out.sender});
  // This comes after the last refusal, so a proposal turned down leaves the message keys unspent.
  if (o.rec) o.rec->keys = std::move(o.keys);
  out.kind = Received::Kind::kProposal;
  out.epoch = s.context.epoch;
  return out;
}

// The proposals a commit carries or names, with their senders.
Result<std::vector<std::pair<Proposal, uint32_t>>> commit_proposals(const State& s, const Commit& commit,
                                                                    uint32_t sender) {
  std::vector<std::pair<Proposal, uint32_t>> list;
  for (const auto& por : commit.proposals) {
    // A proposal carried in the commit counts as the committer's, while one named by reference
    // keeps the sender who proposed it. That decides whose leaf an Update replaces.
    if (!por.by_reference) {
      if (por.proposal.type == ProposalType::kUpdate) return fail(group_error("обновление внутри изменения"));
      list.emplace_back(por.proposal, sender);
      continue;
    }
    auto it = std::find_if(s.proposals.begin(), s.proposals.end(),
                           [&](const PendingProposal& p) { return p.ref == por.reference; });
    // A reference we do not know fails the whole commit, since applying the rest would give a tree
    // unlike the other members'.
    if (it == s.proposals.end()) return fail(group_error("неизвестное предложение"));
    list.emplace_back(it->proposal, it->sender);
  }
  return list;
}

// State::hand_over_to, with the keys the taken message moved on.
void hand_over_taken(State& from, State& to, Opened& o) {
  from.hand_over_to(to);
  // The record is looked up in `to`, because the map has just moved there. open_message() loaded
  // it for a private message, so at() finds it.
  if (o.rec) to.records.at(o.epoch).keys = std::move(o.keys);
}

// An Update of our own leaf that the commit applies takes the private key we kept
// when proposing it.
Status adopt_own_update(const State& s, const Resolved& resolved, TreeSecrets& secrets) {
  for (const auto& [leaf, node] : resolved.updates) {
    if (leaf != secrets.leaf) continue;
    // The kept key must match the leaf being applied; with a key from another Update we could not
    // decrypt what is sent to our leaf.
    if (!s.update_priv || TRY(hpke_public_key(*s.update_priv)) != node.encryption_key)
      return fail(group_error("обновление нашего листа без нашего ключа"));
    wipe(secrets.leaf_priv);
    secrets.leaf_priv = *s.update_priv;
  }
  return {};
}

// Moves `next` into the commit's epoch: its path, transcript and key schedule, checked
// against the commit's confirmation tag. Gives the new epoch's record.
Result<EpochRecord> enter_commit_epoch(const State& s, State& next, const Opened& o,
                                       const std::vector<uint32_t>& joiners, GroupContext provisional) {
  const AuthenticatedContent& ac = o.ac;
  const Commit& commit = ac.content.commit;
  // Without a path there is no new commit secret, and the key schedule takes zeros in its place.
  Bytes commit_secret = zeros();
  if (commit.path) {
    const LeafNode& nl = commit.path->leaf_node;
    const uint32_t sender = ac.content.sender.index;
    TRY(check_capabilities(nl, next.context));
    // The tree still holds the sender's old leaf, which is left out of the comparison because the
    // new one replaces it.
    TRY(check_unique_keys(next.tree, nl, sender));
    auto applied = TRY(apply_update_path(next.tree, next.secrets, sender, *commit.path, provisional, joiners));
    commit_secret = std::move(applied.commit_secret);
    wipe(applied.path_secret);
  } else {
    // The proposals have changed the tree, and with no path to apply the new hash has to be
    // computed here.
    provisional.tree_hash = next.tree.tree_hash();
  }
  provisional.confirmed_transcript_hash =
      confirmed_transcript_hash(s.interim, ac.wire_format, ac.content, ac.auth.signature);
  next.context = provisional;
  // The old epoch's init secret goes in together with the commit secret, so someone who lacks
  // either cannot derive the new epoch.
  EpochSecrets ks = key_schedule(s.init_secret, commit_secret, {}, encode(next.context));
  wipe(commit_secret);
  // The last check before the new epoch is accepted. A mismatch means that our tree, transcript or
  // secrets differ from the committer's.
  if (!equal_const_time(mac(ks.confirmation_key, next.context.confirmed_transcript_hash), ac.auth.confirmation_tag)) {
    ks.wipe_all();
    return fail(ErrorKind::kCrypto, "неверная метка подтверждения");
  }
  next.interim = interim_transcript_hash(next.context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  next.set_secrets(ks);
  EpochRecord next_record = next.make_record(ks.encryption_secret);
  ks.wipe_all();
  return next_record;
}

// Checks a commit of another member in full, then applies it to `s` at once.
Result<Received> take_commit(State& s, const Client& client, Opened& o, Received out) {
  const Commit& commit = o.ac.content.commit;
  const uint32_t sender = out.sender;
  const auto list = TRY(commit_proposals(s, commit, sender));
  Resolved resolved = TRY(resolve(list, sender, s.tree, s.context, client.now_seconds()));
  // The group's own rules speak first: their refusal is what the member is told.
  if (client.filter)
    TRY(client.filter(view_of(Direction::kReceive, sender, s.tree, s.context, list,
                              commit.path ? &commit.path->leaf_node : nullptr)));
  if (needs_path(list) && !commit.path) return fail(group_error("изменение без пути"));

  // All changes go to this copy, so a commit refused further down leaves `s`, its message keys and
  // its waiting proposals as they were.
  State next = s.base_of_next_epoch();
  std::vector<uint32_t> joiners = TRY(apply(resolved, next.tree, next.context));
  GroupContext provisional = next.context;
  provisional.epoch = s.context.epoch + 1;
  out.kind = Received::Kind::kCommit;
  out.epoch = provisional.epoch;
  // An Add in the same commit may have refilled our leaf, so finding a leaf there does not prove
  // that we are still a member; the list of removals is checked too.
  if (!next.tree.leaf(next.secrets.leaf) ||
      std::find(resolved.removes.begin(), resolved.removes.end(), next.secrets.leaf) != resolved.removes.end()) {
    // A removed member cannot derive the new epoch's secrets, so the path, key schedule and tag
    // are passed over. The epoch number still moves on, and the earlier records are kept.
    next.removed = true;
    next.context = provisional;
    next.secrets.wipe_all();
    hand_over_taken(s, next, o);
    s = std::move(next);
    out.removed = true;
    return out;
  }
  TRY(adopt_own_update(s, resolved, next.secrets));
  EpochRecord next_record = TRY(enter_commit_epoch(s, next, o, joiners, provisional));
  hand_over_taken(s, next, o);
  next.records.insert_or_assign(next.context.epoch, std::move(next_record));
  next.new_records.insert(next.context.epoch);
  // The new state starts without proposals or a pending commit: both were made for the epoch that
  // has just ended.
  s = std::move(next);
  return out;
}

}  // namespace

// Takes one received message and tells the caller what it did. The group may have moved to a new
// epoch afterwards, so the caller should save() before relying on it.
Result<Received> Group::process(const Client& client, const MlsMessage& message) {
  if (message.version != kVersion10) return fail(group_error("другая версия протокола"));
  auto gid = message_group_id(message);
  // A message that names no group, such as a welcome, is not an error; it gives an empty Received
  // and changes nothing.
  if (!gid) return Received{};
  if (*gid != s_->context.group_id) return fail(group_error("сообщение другой группы"));
  if (s_->removed) return fail(Error(ErrorKind::kDenied, "это устройство больше не в группе"));
  uint64_t epoch = *message_epoch(message);
  // Keys of a later epoch do not exist here until the commits leading to it have been processed in
  // order.
  if (epoch > s_->context.epoch) return fail(group_error("сообщение будущей эпохи"));
  // This must come before open_message(), because the key that sealed our commit was spent in
  // making it.
  if (is_own_pending_commit(*s_, message)) {
    TRY(merge_pending_commit());
    return own_commit_received(*s_);
  }

  Opened opened = TRY(open_message(*s_, client, message, epoch));
  Received out;
  out.sender = opened.ac.content.sender.index;
  // The credential is copied out now, since taking a commit replaces the tree and records it
  // points into.
  out.sender_credential = *TRY(verified_sender(*s_, opened));
  switch (opened.ac.content.content_type) {
    case ContentType::kApplication:
      return take_application(*s_, opened, std::move(out));
    case ContentType::kProposal:
      return take_proposal(*s_, opened, std::move(out));
    case ContentType::kCommit:
      break;
  }
  return take_commit(*s_, client, opened, std::move(out));
}

}  // namespace korvel::mls
