/*
 * Runs MLS groups whose members and roles are kept in a JSON roster, carried in the group context
 * as an extension. Operations build a client from the stored signing key and load the group; those
 * that change it save it before returning their result. The client carries group_check_proposals
 * as its filter, which judges a commit by the current roster and the identities in the leaves. A
 * change made here takes two calls: group_mls_commit leaves it pending, then
 * group_mls_finish_commit merges or drops it. The calls share state through the store in
 * MlsContext.
 */
#include "features/groups/group_mls.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "platform/mls/suite.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using mls::Bytes;
using mls::ByteView;

constexpr size_t kMaxIdentityBytes = 4096;
constexpr size_t kMaxRosterBytes = 1 << 20;

Error staged(std::string_view stage, const Error& e) {
  return Error(e.kind(), fmt::format("{}: {}", stage, e.long_text()));
}
Error refusal(std::string_view text) { return Error(ErrorKind::kDenied, std::string(text)); }

// Oversized or malformed input becomes null instead of an error, so the rules treat a broken
// identity or roster like an absent one: it names no administrator and lists nobody.
Json read_strict(ByteView bytes, size_t limit) {
  json::ReadOptions options;
  options.max_bytes = limit;
  auto v = json::parse(as_text(bytes), options);
  return v ? std::move(*v) : Json();
}

// A member of an object, null when absent or not an object: the rules compare absent as null.
const Json& at(const Json& v, std::string_view key) {
  // Static, so that the returned reference outlives the call. A member that is found is returned
  // as a reference into v, so v must be a named value that lives as long as the result is used,
  // not a temporary.
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
Json leaf_identity(const mls::LeafNode* leaf) {
  return leaf ? mls_credential_identity(leaf->credential) : Json();
}

// Compares only "id" and "dev"; other keys of the identity may differ. A missing leaf on either
// side means there is nothing to compare and counts as unchanged, which is the case for a commit
// that brings no new leaf.
bool same_id_and_dev(const mls::LeafNode* before, const mls::LeafNode* after) {
  if (!before || !after) return true;
  Json a = leaf_identity(before), b = leaf_identity(after);
  return at(a, "id") == at(b, "id") && at(a, "dev") == at(b, "dev");
}

bool lists(const Json& array, const std::string& text) {
  if (!array.is_array()) return false;
  return std::any_of(array.begin(), array.end(), [&](const Json& e) { return e.is_string() && e == text; });
}

// Walks members, then id, then devs. With {"members":{"a":{"devs":[{"id":"d1"}]}}} the pair a, d1
// is listed and a, d2 is not; a gap at any level means not listed.
bool device_listed(const Json& roster, const std::string& id, const std::string& dev) {
  const Json& devs = at(at(at(roster, "members"), id), "devs");
  if (!devs.is_array()) return false;
  return std::any_of(devs.begin(), devs.end(), [&](const Json& d) { return at(d, "id") == dev; });
}

// Works on its own copy of the roster, so two rosters can be compared with one member's entry left
// out while the originals stay intact.
Json without_member(Json roster, const std::string& id) {
  if (roster.is_object()) {
    auto it = roster.find("members");
    if (it != roster.end() && it->is_object()) it->erase(id);
  }
  return roster;
}

mls::Capabilities capabilities() {
  mls::Capabilities c;
  c.versions = {mls::kVersion10};
  c.cipher_suites = {2, 7, 1, 3};
  // The leaf announces the roster extension because the context of each group created here carries
  // one.
  c.extensions = {kRosterExtension};
  c.credentials = {mls::kCredentialBasic};
  return c;
}

Bytes encoded(const mls::MlsMessage& m) { return mls::encode(m); }

Result<mls::MlsMessage> decode_message(ByteView bytes, std::string_view stage) {
  auto m = mls::decode_exact<mls::MlsMessage>(bytes, "сообщение MLS");
  if (!m) return fail(staged(stage, m.error()));
  return m;
}

void prune_key_packages(MlsStore& store, uint64_t now) {
  struct Kept {
    std::string key;
    uint64_t made = 0;
  };
  std::vector<Kept> kept;
  for (const auto& [key, record] : store.with_prefix("k/")) {
    auto kp = mls::key_package_of_record(record);
    if (!kp) continue;  // not ours to judge; the engine reports it when used
    const mls::Lifetime& life = kp->leaf_node.lifetime;
    // A package whose not_after equals now is still kept; it goes only once that second has
    // passed.
    if (life.not_after < now) {
      store.remove(key);
      continue;
    }
    kept.push_back({key, life.not_before});
  }
  if (kept.size() <= kKeyPackagesKept) return;
  // Oldest first by not_before, so the newest packages survive. If kKeyPackagesKept were 3, five
  // packages would meet i + 3 < 5 for i = 0 and 1, and those two would be removed.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.made < b.made; });
  for (size_t i = 0; i + kKeyPackagesKept < kept.size(); ++i) store.remove(kept[i].key);
}

}  // namespace

MlsContext mls_identity_json(std::shared_ptr<MlsStore> store, std::string_view profile_id, std::string_view device_id,
                             std::shared_ptr<Clock> clock, std::shared_ptr<Random> random) {
  // This JSON becomes the credential identity in the leaf, and the rules read it back: "id" is
  // matched against the roster's admin, mods and members, "dev" against the member's devs.
  // Changing either key name would break both the checks and the search for leaves to remove.
  Json id{{"dev", device_id}, {"id", profile_id}};
  std::string text = json::dump_compact(id);
  return MlsContext{Bytes(text.begin(), text.end()), std::move(store), std::move(clock), std::move(random)};
}

Result<MlsClient> mls_signer_load(const MlsContext& ctx) {
  MlsClient out;
  out.store = ctx.store;
  out.random = ctx.random ? ctx.random : default_random();
  auto secret = ctx.store->get("sig/secret");
  auto pub = ctx.store->get("sig/public");
  // The key pair is created on first use and reused afterwards. If only one half is stored, both
  // are replaced, since a private key is of no use with a public key from another pair.
  if (!secret || !pub) {
    mls::KeyPair pair = mls::signature_key_pair(*out.random);
    ctx.store->put("sig/secret", pair.priv);
    ctx.store->put("sig/public", pair.pub);
    secret = std::move(pair.priv);
    pub = std::move(pair.pub);
  }
  mls::Client& c = out.client;
  c.signature_priv = std::move(*secret);
  c.signature_pub = std::move(*pub);
  c.credential.type = mls::kCredentialBasic;
  c.credential.identity = ctx.identity;
  c.capabilities = capabilities();
  c.lifetime_seconds = kKeyPackageLifetime;
  // The client holds plain pointers to the store and the random source, while the shared pointers
  // in out keep both alive. The client must therefore not be used after its MlsClient is gone.
  c.groups = out.store.get();
  c.key_packages = &out.store->key_packages();
  c.filter = group_check_proposals;
  std::shared_ptr<Clock> clock = ctx.clock ? ctx.clock : default_clock();
  c.now_seconds = [clock] {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned time
    // and make stored key packages look expired; it is clamped to 0.
    return s < 0 ? uint64_t{0} : uint64_t(s);
  };
  c.random = out.random.get();
  return out;
}

// ---- the roster and the rules ------------------------------------------------------------

Result<mls::Extensions> roster_ext_make(const Json& roster) {
  // A serializer exception is turned into a kInvalid error here, so callers deal only with a
  // Result.
  std::string text;
  try {
    text = json::dump_canonical(roster);
  } catch (const std::exception& e) {
    return fail(Error(ErrorKind::kInvalid, fmt::format("состояние группы: {}", e.what())));
  }
  return mls::Extensions{{kRosterExtension, Bytes(text.begin(), text.end())}};
}

Json roster_ext_read(const mls::Extensions& extensions) {
  const mls::Extension* e = mls::find_extension(extensions, kRosterExtension);
  return e ? read_strict(e->data, kMaxRosterBytes) : Json();
}

Json mls_credential_identity(const mls::Credential& credential) {
  if (credential.type != mls::kCredentialBasic) return Json();
  return read_strict(credential.identity, kMaxIdentityBytes);
}

// Judges a whole commit and returns the first refusal. Rights come from the roster in force before
// the commit, so a commit cannot grant its author the role it needs. The passes go in turn over
// identity changes, additions, removals, the roster itself, and the proposal types that are not
// accepted.
Status group_check_proposals(const mls::CommitView& v) {
  if (!v.committer_is_member) return fail(refusal("изменение группы не от участника"));
  // The old leaf is used on purpose: the author is whoever they were before this commit, whatever
  // a new leaf says. An empty actor gets no role.
  const std::string actor = json::text_or_empty(leaf_identity(v.committer_old_leaf), "id");
  const Json current = roster_ext_read(v.context->extensions);
  const bool admin = !actor.empty() && at(current, "admin") == actor;
  const bool moderator = admin || (!actor.empty() && lists(at(current, "mods"), actor));

  // A member renewing its leaf stays who it was: nobody takes another's id or device.
  bool keeps_identity = same_id_and_dev(v.committer_old_leaf, v.committer_new_leaf);
  for (const auto& p : v.proposals)
    if (p.proposal->type == mls::ProposalType::kUpdate)
      keeps_identity = keeps_identity && same_id_and_dev(p.old_leaf, &p.proposal->update);
  if (!keeps_identity) return fail(refusal("участник не меняет своё удостоверение"));

  // Added devices are checked against the roster as it will be. A commit that adds device d2 of
  // member b and also lists d2 under b passes, though the current roster does not know it; without
  // a new roster the current one decides.
  const Json* after = &current;
  Json proposed_roster;
  for (const auto& p : v.proposals)
    if (p.proposal->type == mls::ProposalType::kGroupContextExtensions) {
      proposed_roster = roster_ext_read(p.proposal->extensions);
      after = &proposed_roster;
      break;
    }

  for (const auto& p : v.proposals) {
    if (p.proposal->type != mls::ProposalType::kAdd) continue;
    Json added = mls_credential_identity(p.proposal->add.leaf_node.credential);
    const std::string id = json::text_or_empty(added, "id"), dev = json::text_or_empty(added, "dev");
    if (id.empty() || dev.empty()) return fail(refusal("устройство без удостоверения"));
    // An ordinary member may still add devices under their own id, which is how someone without a
    // role brings in a second device.
    if (!moderator && id != actor) return fail(refusal("добавлять участников могут администратор и модераторы"));
    if (!admin && at(current, "admin") == id)
      return fail(refusal("устройства администратора добавляет только администратор"));
    if (!device_listed(*after, id, dev)) return fail(refusal("добавленного устройства нет в составе группы"));
  }

  for (const auto& p : v.proposals) {
    if (p.proposal->type != mls::ProposalType::kRemove) continue;
    const std::string removed = json::text_or_empty(leaf_identity(p.old_leaf), "id");
    // Removing leaves of one's own id needs no role, so this comes before the moderator check.
    if (removed == actor && !actor.empty()) continue;
    if (!moderator) return fail(refusal("исключать участников могут администратор и модераторы"));
    // A leaf without a readable id cannot be matched to a role, so a moderator or the
    // administrator may remove it.
    if (removed.empty()) continue;
    if (at(current, "admin") == removed || (lists(at(current, "mods"), removed) && !admin))
      return fail(refusal("администратора и модераторов модератор не исключает"));
  }

  for (const auto& p : v.proposals) {
    if (p.proposal->type != mls::ProposalType::kGroupContextExtensions) continue;
    const Json proposed = roster_ext_read(p.proposal->extensions);
    // This holds for the administrator too. It also stops a proposed roster that cannot be read:
    // its admin compares as null and differs from the current one whenever the group has an
    // administrator.
    if (at(proposed, "admin") != at(current, "admin") || at(proposed, "home") != at(current, "home"))
      return fail(refusal("администратор и «дом» группы не меняются"));
    if (admin) continue;
    if (moderator) {
      // Keys outside this list, such as members and invites, stay open to moderators, so a new
      // roster key that only the administrator may change has to be added here.
      for (std::string_view key : {"mods", "name", "photo", "closed"})
        if (at(proposed, key) != at(current, key))
          return fail(refusal("роли, название и фото меняет только администратор"));
      continue;
    }
    // An ordinary member may rewrite only their own entry: with it taken out, both rosters must be
    // equal. The entry must also remain an object, so a member may change their devs but cannot
    // delete themselves from the roster.
    if (without_member(proposed, actor) != without_member(current, actor) ||
        !at(at(proposed, "members"), actor).is_object())
      return fail(refusal("менять группу могут администратор и модераторы"));
  }

  for (const auto& p : v.proposals) {
    const auto t = p.proposal->type;
    if (t == mls::ProposalType::kPsk || t == mls::ProposalType::kReinit || t == mls::ProposalType::kExternalInit)
      return fail(refusal("такое изменение группы не поддерживается"));
  }
  return {};
}

// ---- the operations ----------------------------------------------------------------------

Status group_mls_create(const MlsContext& ctx, ByteView group_id, const Json& roster) {
  MlsClient client = TRY(mls_signer_load(ctx));
  mls::Extensions ext = TRY(roster_ext_make(roster));
  auto group = mls::Group::create(client.client, group_id, std::move(ext));
  if (!group) return fail(staged("новая группа", group.error()));
  group->save(client.client);
  return {};
}

Result<Bytes> group_make_key_package(const MlsContext& ctx) {
  MlsClient client = TRY(mls_signer_load(ctx));
  auto m = mls::make_key_package(client.client);
  if (!m) return fail(staged("пакет ключей", m.error()));
  // Pruning runs only once a new package was made, so a failed attempt returns earlier and costs
  // no stored package.
  prune_key_packages(*ctx.store, client.client.now_seconds());
  return encoded(*m);
}

Result<Json> group_parse_key_package(ByteView bytes) {
  mls::MlsMessage m = TRY(decode_message(bytes, "пакет ключей"));
  const auto* kp = std::get_if<mls::KeyPackage>(&m.body);
  if (!kp) return fail(Error(ErrorKind::kInvalid, "это не пакет ключей"));
  return mls_credential_identity(kp->leaf_node.credential);
}

Result<Bytes> group_join_welcome(const MlsContext& ctx, ByteView welcome) {
  mls::MlsMessage m = TRY(decode_message(welcome, "welcome"));
  MlsClient client = TRY(mls_signer_load(ctx));
  const auto* w = std::get_if<mls::Welcome>(&m.body);
  if (!w) return fail(Error(ErrorKind::kInvalid, "вход в группу: это не приглашение"));
  auto group = mls::Group::join(client.client, *w);
  if (!group) return fail(staged("вход в группу", group.error()));
  // The joined group is saved before its id is returned, so the caller can use that id at once
  // with the other operations.
  group->save(client.client);
  return group->group_id();
}

Result<mls::Group> group_mls_load(const MlsContext&, ByteView group_id, const MlsClient& client) {
  // Takes the client the caller already holds, so that loading, changing and saving a group go
  // through the same one. Whatever keeps the group from loading is reported as kNotFound.
  auto group = mls::Group::load(client.client, group_id);
  if (!group) return fail(Error(ErrorKind::kNotFound, std::string(kNoGroupText)));
  return group;
}

Result<mls::Group> group_mls_load(const MlsContext& ctx, ByteView group_id) {
  MlsClient client = TRY(mls_signer_load(ctx));
  return group_mls_load(ctx, group_id, client);
}

// Asks the store directly instead of loading a signer, which would create a signing key where none
// exists yet.
bool group_mls_has_state(const MlsContext& ctx, ByteView group_id) { return ctx.store->has_group(group_id); }

Result<Bytes> group_mls_encrypt(const MlsContext& ctx, ByteView group_id, ByteView payload) {
  MlsClient client = TRY(mls_signer_load(ctx));
  mls::Group group = TRY(group_mls_load(ctx, group_id, client));
  auto m = group.encrypt(client.client, payload);
  if (!m) return fail(staged("шифрование", m.error()));
  // Encrypting moves the sender's key schedule forward. The group is saved before the ciphertext
  // is handed out, since a reload of the older state would use the same message key again.
  group.save(client.client);
  return encoded(*m);
}

Result<MlsIncoming> group_mls_decrypt(const MlsContext& ctx, ByteView group_id, ByteView message) {
  MlsClient client = TRY(mls_signer_load(ctx));
  mls::Group group = TRY(group_mls_load(ctx, group_id, client));
  mls::MlsMessage m = TRY(decode_message(message, "сообщение группы"));
  auto r = group.process(client.client, m);
  if (!r) return fail(staged("сообщение группы", r.error()));
  MlsIncoming out;
  switch (r->kind) {
    case mls::Received::Kind::kApplication:
      out.kind = MlsIncoming::Kind::kApplication;
      out.payload = std::move(r->application_data);
      mls::wipe(r->application_data);
      out.sender = mls_credential_identity(r->sender_credential);
      break;
    case mls::Received::Kind::kCommit: {
      out.kind = MlsIncoming::Kind::kCommit;
      // After a commit the tree already holds the new leaves, so the sender is read from there. If
      // the commit removed this device, the tree is not consulted and the credential returned by
      // process is used.
      const mls::LeafNode* leaf = r->removed ? nullptr : group.tree().leaf(r->sender);
      out.sender = mls_credential_identity(leaf ? leaf->credential : r->sender_credential);
      out.epoch = r->epoch;
      out.removed = r->removed;
      break;
    }
    default:
      break;
  }
  group.save(client.client);
  return out;
}

// Returns 0 both for bytes that do not decode and for a message without an epoch, so 0 cannot be
// told apart from a real epoch 0.
uint64_t mls_message_epoch(ByteView message) {
  auto m = mls::decode_exact<mls::MlsMessage>(message, "сообщение MLS");
  if (!m) return 0;
  return mls::message_epoch(*m).value_or(0);
}

Result<uint64_t> group_mls_epoch(const MlsContext& ctx, ByteView group_id) {
  mls::Group group = TRY(group_mls_load(ctx, group_id));
  return group.epoch();
}

Result<Json> group_mls_roster(const MlsContext& ctx, ByteView group_id) {
  mls::Group group = TRY(group_mls_load(ctx, group_id));
  return roster_ext_read(group.context().extensions);
}

// Each device has a leaf of its own, so one member id can yield several leaves. With leaves 0 and
// 3 of member a and leaf 1 of member b, asking for a gives 0 and 3, in ascending order.
std::vector<uint32_t> mls_leaves_matching(const std::vector<mls::Member>& members,
                                          const std::vector<std::string>& member_ids) {
  std::vector<uint32_t> out;
  for (const auto& m : members) {
    Json id = leaf_identity(m.leaf_node);
    const Json& v = at(id, "id");
    if (v.is_string() && std::find(member_ids.begin(), member_ids.end(), v.get<std::string>()) != member_ids.end())
      out.push_back(m.leaf);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<GroupCommit> group_mls_commit(const MlsContext& ctx, ByteView group_id, const std::vector<Bytes>& key_packages,
                                     const std::vector<std::string>& member_ids,
                                     const std::vector<std::string>& device_ids, const std::optional<Json>& roster) {
  MlsClient client = TRY(mls_signer_load(ctx));
  mls::Group group = TRY(group_mls_load(ctx, group_id, client));
  // A change left over from an earlier attempt is dropped first, so the new commit starts from the
  // current epoch; that epoch is what GroupCommit reports, not the one the commit leads to.
  group.discard_pending_commit();
  const uint64_t epoch = group.epoch();

  // A set, because the same leaf may match both by member id and by device id and must be removed
  // only once.
  std::set<uint32_t> leaves;
  for (uint32_t l : mls_leaves_matching(group.members(), member_ids)) leaves.insert(l);
  for (const auto& m : group.members()) {
    const std::string dev = json::text_or_empty(leaf_identity(m.leaf_node), "dev");
    if (!dev.empty() && std::find(device_ids.begin(), device_ids.end(), dev) != device_ids.end()) leaves.insert(m.leaf);
  }

  std::vector<mls::KeyPackage> adds;
  for (const auto& bytes : key_packages) {
    mls::MlsMessage m = TRY(decode_message(bytes, "пакет ключей"));
    auto* kp = std::get_if<mls::KeyPackage>(&m.body);
    if (!kp) return fail(Error(ErrorKind::kInvalid, "добавление: это не пакет ключей"));
    if (Status ok = group.check_add(client.client, *kp); !ok) return fail(staged("добавление", ok.error()));
    adds.push_back(std::move(*kp));
  }
  // MLS does not let a commit remove its own author, so this is refused with a clear text before
  // the engine is asked.
  for (uint32_t l : leaves)
    if (l == group.own_leaf()) return fail(Error(ErrorKind::kInvalid, "исключение: автор изменения не исключает себя"));
  std::optional<mls::Extensions> ext;
  if (roster) ext = TRY(roster_ext_make(*roster));

  auto made = group.commit(client.client, adds, std::vector<uint32_t>(leaves.begin(), leaves.end()), std::move(ext));
  if (!made) return fail(staged("изменение группы", made.error()));
  GroupCommit out;
  out.commit = encoded(made->commit);
  if (made->welcome) out.welcome = encoded(*made->welcome);
  out.epoch = epoch;
  // Saves the group with the commit still pending, so group_mls_finish_commit can pick it up after
  // loading the group afresh. A failure above returns before this save.
  group.save(client.client);
  return out;
}

Status group_mls_finish_commit(const MlsContext& ctx, ByteView group_id, bool apply) {
  MlsClient client = TRY(mls_signer_load(ctx));
  mls::Group group = TRY(group_mls_load(ctx, group_id, client));
  // Pass true once the commit is accepted and the group should move to the next epoch, false to
  // stay in the current one. If merging fails, the group is not saved.
  if (apply) {
    if (Status ok = group.merge_pending_commit(); !ok) return fail(staged("применение изменения", ok.error()));
  } else {
    group.discard_pending_commit();
  }
  group.save(client.client);
  return {};
}

}  // namespace korvel
