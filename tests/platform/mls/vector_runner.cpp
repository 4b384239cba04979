/*
 * Runs test-vector files against the MLS building blocks. run_file() parses a file and run() takes
 * its cases one by one, finds the kind of a case by a field that marks it, and calls the matching
 * function. Case functions return nothing: they throw on the first mismatch, and run() turns the
 * exception into a failed line and goes on with the next case. Passive-client cases go to
 * run_passive_client() instead, whose result can also be a skip.
 */
#include "tests/platform/mls/vector_runner.h"

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/mls/framing.h"
#include "platform/mls/key_schedule.h"
#include "platform/mls/ratchet_tree.h"
#include "platform/mls/tree_math.h"
#include "tests/platform/mls/passive_client.h"

namespace korvel::mls::vectors {
namespace {

using nlohmann::json;

// A failed check inside a case; carried as an exception only inside this runner.
struct CaseFailure {
  std::string why;
};

// The single place where a CaseFailure is thrown. Being noreturn, it lets helpers read a result
// right after the test for failure.
[[noreturn]] void failure(std::string why) { throw CaseFailure{std::move(why)}; }

void check(bool ok, std::string_view what) {
  if (!ok) failure(std::string(what));
}

// Unwraps a result or ends the case, with the step's name before the error text. The value is
// moved out, so large results are not copied.
template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r) failure(fmt::format("{}: {:#}", what, r.error()));
  return std::move(*r);
}

// The same for operations that give no value, such as the signature checks of a tree.
void must(Status s, std::string_view what) {
  if (!s) failure(fmt::format("{}: {:#}", what, s.error()));
}

// A missing field makes at() throw a JSON exception, which is not a CaseFailure; run() catches it
// separately, so the case still fails with a message.
Bytes hx(const json& j, const char* key) {
  const json& v = j.at(key);
  auto b = hex_decode(v.get<std::string>());
  if (!b) failure(fmt::format("{}: не hex", key));
  return *b;
}

template <typename T>
T dec(const Bytes& b, std::string_view what) {
  return must(decode_exact<T>(b, what), what);
}

// Decodes and encodes again, and asks for the same bytes. This finds a field that is read but
// dropped, as well as a length written in another form.
template <typename T>
void roundtrip(const json& j, const char* key) {
  Bytes b = hx(j, key);
  T v = dec<T>(b, key);
  check(encode(v) == b, fmt::format("{}: другая кодировка", key));
}

// The tree hash is an argument because its source differs: message protection reads it from the
// case, while TreeKEM computes it from the decoded tree. Extensions stay empty.
GroupContext context_of(const json& j, uint64_t epoch, Bytes tree_hash) {
  GroupContext c;
  c.cipher_suite = j.at("cipher_suite").get<uint16_t>();
  c.group_id = hx(j, "group_id");
  c.epoch = epoch;
  c.tree_hash = std::move(tree_hash);
  c.confirmed_transcript_hash = hx(j, "confirmed_transcript_hash");
  return c;
}

// For two leaves there are three nodes with the root at 1: left of 1 is 0, right of 1 is 2, the
// parent of 0 is 1 and its sibling is 2.
void tree_math_case(const json& j) {
  namespace tm = tree_math;
  uint32_t n = j.at("n_leaves").get<uint32_t>();
  check(tm::node_width(n) == j.at("n_nodes").get<uint32_t>(), "n_nodes");
  check(tm::root(n) == j.at("root").get<uint32_t>(), "root");
  // The vectors write null where a node has no such relative, as for the children of a leaf or the
  // parent of the root. Turning an empty optional into null lets one comparison cover both.
  auto opt = [](std::optional<uint32_t> v) { return v ? json(*v) : json(nullptr); };
  for (uint32_t i = 0; i < tm::node_width(n); ++i) {
    check(opt(tm::left(i)) == j.at("left").at(i), fmt::format("left[{}]", i));
    check(opt(tm::right(i)) == j.at("right").at(i), fmt::format("right[{}]", i));
    check(opt(tm::parent(i, n)) == j.at("parent").at(i), fmt::format("parent[{}]", i));
    check(opt(tm::sibling(i, n)) == j.at("sibling").at(i), fmt::format("sibling[{}]", i));
  }
}

// Checks the labelled primitives on which the other cases rest, so a failure here can explain
// failures further on.
void crypto_basics_case(const json& j) {
  const json& rh = j.at("ref_hash");
  check(ref_hash(rh.at("label").get<std::string>(), hx(rh, "value")) == hx(rh, "out"), "ref_hash");
  const json& ewl = j.at("expand_with_label");
  check(expand_with_label(hx(ewl, "secret"), ewl.at("label").get<std::string>(), hx(ewl, "context"),
                          ewl.at("length").get<uint16_t>()) == hx(ewl, "out"),
        "expand_with_label");
  const json& ds = j.at("derive_secret");
  check(derive_secret(hx(ds, "secret"), ds.at("label").get<std::string>()) == hx(ds, "out"), "derive_secret");
  const json& dts = j.at("derive_tree_secret");
  check(derive_tree_secret(hx(dts, "secret"), dts.at("label").get<std::string>(),
                           dts.at("generation").get<uint32_t>(), dts.at("length").get<uint16_t>()) ==
            hx(dts, "out"),
        "derive_tree_secret");
  const json& swl = j.at("sign_with_label");
  std::string label = swl.at("label").get<std::string>();
  check(verify_with_label(hx(swl, "pub"), label, hx(swl, "content"), hx(swl, "signature")),
        "sign_with_label: подпись");
  // Our own signature is verified rather than compared byte for byte, because a signature scheme
  // may give a different valid result each time.
  Bytes own = must(sign_with_label(hx(swl, "priv"), label, hx(swl, "content")), "sign_with_label");
  check(verify_with_label(hx(swl, "pub"), label, hx(swl, "content"), own), "sign_with_label: своя подпись");
  const json& e = j.at("encrypt_with_label");
  label = e.at("label").get<std::string>();
  HpkeCiphertext given{hx(e, "kem_output"), hx(e, "ciphertext")};
  check(must(decrypt_with_label(hx(e, "priv"), label, hx(e, "context"), given), "decrypt") == hx(e, "plaintext"),
        "encrypt_with_label: plaintext");
  // Encryption draws a fresh key pair, so the ciphertext cannot equal the one in the case. It is
  // opened again and the plaintext compared.
  HpkeCiphertext mine =
      must(encrypt_with_label(hx(e, "pub"), label, hx(e, "context"), hx(e, "plaintext"), system_random()), "encrypt");
  check(must(decrypt_with_label(hx(e, "priv"), label, hx(e, "context"), mine), "decrypt") == hx(e, "plaintext"),
        "encrypt_with_label: своё");
}

void secret_tree_case(const json& j) {
  const json& sd = j.at("sender_data");
  auto [key, nonce] = sender_data_key_nonce(hx(sd, "sender_data_secret"), hx(sd, "ciphertext"));
  check(key == hx(sd, "key"), "sender_data.key");
  check(nonce == hx(sd, "nonce"), "sender_data.nonce");
  const json& leaves = j.at("leaves");
  // The number of leaves sets the shape of the tree and so the path by which the secret of a leaf
  // is derived. A wrong count would give other keys from the same encryption secret.
  SecretTree tree(hx(j, "encryption_secret"), uint32_t(leaves.size()));
  for (uint32_t i = 0; i < leaves.size(); ++i) {
    for (const json& g : leaves[i]) {
      uint32_t gen = g.at("generation").get<uint32_t>();
      // Handshake and application messages have separate ratchets for a leaf, so both can take the
      // same generation. The tree keeps its state through the loops, and later generations
      // continue from it.
      auto hs = must(tree.take(i, SecretTree::Kind::kHandshake, gen), "handshake");
      auto app = must(tree.take(i, SecretTree::Kind::kApplication, gen), "application");
      check(hs.key == hx(g, "handshake_key") && hs.nonce == hx(g, "handshake_nonce"),
            fmt::format("leaf {} generation {}: handshake", i, gen));
      check(app.key == hx(g, "application_key") && app.nonce == hx(g, "application_nonce"),
            fmt::format("leaf {} generation {}: application", i, gen));
    }
  }
}

// Tests both framings in both directions for a proposal, a commit and application data: the given
// message must open to the expected content, and one of our own must open again.
void message_protection_case(const json& j) {
  GroupContext ctx = context_of(j, j.at("epoch").get<uint64_t>(), hx(j, "tree_hash"));
  Bytes sig_priv = hx(j, "signature_priv"), sig_pub = hx(j, "signature_pub");
  Bytes enc = hx(j, "encryption_secret"), sds = hx(j, "sender_data_secret"), mk = hx(j, "membership_key");

  auto content_of = [&](ContentType t, const std::string& name) {
    FramedContent c;
    c.group_id = ctx.group_id;
    c.epoch = ctx.epoch;
    // The sender is leaf 1, which is why the secret trees below are built for two leaves.
    c.sender = {SenderType::kMember, 1};
    c.content_type = t;
    Bytes raw = hx(j, name.c_str());
    // One body is filled according to the type and the others keep their defaults, which
    // same_body() relies on when it compares them all.
    if (t == ContentType::kApplication) c.application_data = raw;
    if (t == ContentType::kProposal) c.proposal = dec<Proposal>(raw, name);
    if (t == ContentType::kCommit) c.commit = dec<Commit>(raw, name);
    return c;
  };
  auto same_body = [](const FramedContent& a, const FramedContent& b) {
    return a.content_type == b.content_type && a.application_data == b.application_data &&
           a.proposal == b.proposal && a.commit == b.commit;
  };
  for (auto [type, name] : {std::pair{ContentType::kProposal, std::string("proposal")},
                            std::pair{ContentType::kCommit, std::string("commit")},
                            std::pair{ContentType::kApplication, std::string("application")}}) {
    FramedContent c = content_of(type, name);
    // Application data has no public form in the vectors, because MLS allows it only in encrypted
    // messages.
    if (type != ContentType::kApplication) {
      auto msg = dec<MlsMessage>(hx(j, (name + "_pub").c_str()), name + "_pub");
      check(msg.wire_format == WireFormat::kPublic, name + "_pub: не открытое");
      // open_public checks the membership tag with mk; the signature is a separate step with the
      // sender's public key.
      auto ac = must(open_public(std::get<PublicMessage>(msg.body), ctx, mk), name + "_pub");
      check(verify_content(ac, ctx, sig_pub), name + "_pub: подпись");
      check(same_body(ac.content, c), name + "_pub: содержимое");
    }
    FramedContentAuthData auth;
    auth.signature = must(sign_content(WireFormat::kPublic, c, ctx, sig_priv), "подпись");
    // A commit needs a confirmation tag to be encoded. Nothing in this case compares it with a key
    // schedule, so a MAC over a fixed text will do.
    if (type == ContentType::kCommit) auth.confirmation_tag = mac(mk, as_bytes("tag"));
    auto pub = make_public(c, auth, ctx, mk);
    if (type == ContentType::kApplication) {
      // Here success is the failure: make_public must refuse application data.
      check(!pub, "открытое сообщение приложения не отказано");
    } else {
      auto ac = must(open_public(must(std::move(pub), "protect"), ctx, mk), name + ": своё открытое");
      check(verify_content(ac, ctx, sig_pub), name + ": подпись своего открытого");
    }

    auto msg = dec<MlsMessage>(hx(j, (name + "_priv").c_str()), name + "_priv");
    check(msg.wire_format == WireFormat::kPrivate, name + "_priv: не закрытое");
    // A fresh tree for each message, since opening one uses up the key of its generation.
    SecretTree keys(enc, 2);
    auto opened = must(open_private(std::get<PrivateMessage>(msg.body), keys, sds), name + "_priv");
    check(verify_content(opened.content, ctx, sig_pub), name + "_priv: подпись");
    check(same_body(opened.content.content, c), name + "_priv: содержимое");

    AuthenticatedContent ac{WireFormat::kPrivate, c, {}};
    // Signed again because the signature covers the wire format, so the one made for the public
    // form would not verify here.
    ac.auth.signature = must(sign_content(WireFormat::kPrivate, c, ctx, sig_priv), "подпись");
    if (type == ContentType::kCommit) ac.auth.confirmation_tag = mac(mk, as_bytes("tag"));
    // Sender and receiver each start from the same secret with a tree of their own. With one
    // shared tree the sender would have used up the key before the receiver asks for it.
    SecretTree send_keys(enc, 2), recv_keys(enc, 2);
    auto mine = must(make_private(ac, send_keys, sds, 7, system_random()), "protect");
    auto back = must(open_private(mine, recv_keys, sds), name + ": своё закрытое");
    check(verify_content(back.content, ctx, sig_pub), name + ": подпись своего закрытого");
    check(same_body(back.content.content, c), name + ": содержимое своего закрытого");
  }
}

// Follows a chain of epochs in which the init secret of one is an input of the next, so the cases
// within it cannot be run apart or reordered.
void key_schedule_case(const json& j) {
  Bytes init = hx(j, "initial_init_secret");
  uint64_t epoch = 0;
  for (const json& e : j.at("epochs")) {
    GroupContext ctx;
    ctx.cipher_suite = j.at("cipher_suite").get<uint16_t>();
    ctx.group_id = hx(j, "group_id");
    ctx.epoch = epoch;
    ctx.tree_hash = hx(e, "tree_hash");
    ctx.confirmed_transcript_hash = hx(e, "confirmed_transcript_hash");
    Bytes ctx_bytes = encode(ctx);
    std::string at = fmt::format("epoch {}: ", epoch);
    // The encoded context is compared before the secrets, because it goes into their derivation:
    // an encoding error would otherwise show as a wrong joiner secret.
    check(ctx_bytes == hx(e, "group_context"), at + "group_context");
    EpochSecrets s = key_schedule(init, hx(e, "commit_secret"), hx(e, "psk_secret"), ctx_bytes);
    // The name serves both as the field to look up and as the text of the failure. Pointers are
    // listed so that the secrets are not copied.
    for (auto [field, value] : std::initializer_list<std::pair<const char*, const Bytes*>>{
             {"joiner_secret", &s.joiner_secret}, {"welcome_secret", &s.welcome_secret},
             {"init_secret", &s.init_secret}, {"sender_data_secret", &s.sender_data_secret},
             {"encryption_secret", &s.encryption_secret}, {"exporter_secret", &s.exporter_secret},
             {"epoch_authenticator", &s.epoch_authenticator}, {"external_secret", &s.external_secret},
             {"confirmation_key", &s.confirmation_key}, {"membership_key", &s.membership_key},
             {"resumption_psk", &s.resumption_psk}})
      check(*value == hx(e, field), at + field);
    check(hpke_derive_key_pair(s.external_secret).pub == hx(e, "external_pub"), at + "external_pub");
    const json& ex = e.at("exporter");
    check(exporter(s.exporter_secret, ex.at("label").get<std::string>(), hx(ex, "context"),
                   ex.at("length").get<uint32_t>()) == hx(ex, "secret"),
          at + "exporter");
    // Takes our own init secret, already compared with the expected one above, on to the next
    // epoch.
    init = s.init_secret;
    ++epoch;
  }
}

// The inputs keep the order of the file. The position of a PSK and their number enter the
// derivation, so the same keys in another order give another secret.
void psk_case(const json& j) {
  std::vector<PskInput> psks;
  for (const json& p : j.at("psks")) {
    PskInput in;
    in.id.type = PskType::kExternal;
    in.id.psk_id = hx(p, "psk_id");
    in.id.psk_nonce = hx(p, "psk_nonce");
    in.psk = hx(p, "psk");
    psks.push_back(std::move(in));
  }
  check(psk_secret(psks) == hx(j, "psk_secret"), "psk_secret");
}

// Follows the two hashes over one commit: the interim hash before it and the signed content give
// the confirmed hash, the confirmed hash gives the confirmation tag, and both together give the
// new interim hash.
void transcript_case(const json& j) {
  auto ac = dec<AuthenticatedContent>(hx(j, "authenticated_content"), "authenticated_content");
  check(ac.content.content_type == ContentType::kCommit, "не commit");
  Bytes confirmed =
      confirmed_transcript_hash(hx(j, "interim_transcript_hash_before"), ac.wire_format, ac.content, ac.auth.signature);
  check(confirmed == hx(j, "confirmed_transcript_hash_after"), "confirmed_transcript_hash_after");
  // The tag is computed over our confirmed hash, so this also ties the hash to the tag that came
  // inside the message.
  check(equal_const_time(mac(hx(j, "confirmation_key"), confirmed), ac.auth.confirmation_tag), "confirmation_tag");
  check(interim_transcript_hash(confirmed, ac.auth.confirmation_tag) == hx(j, "interim_transcript_hash_after"),
        "interim_transcript_hash_after");
}

// Opens a Welcome step by step with the low-level functions, without Group::join: own entry, group
// secrets, group info, signature, confirmation tag.
void welcome_case(const json& j) {
  auto kp_msg = dec<MlsMessage>(hx(j, "key_package"), "key_package");
  auto w_msg = dec<MlsMessage>(hx(j, "welcome"), "welcome");
  check(kp_msg.wire_format == WireFormat::kKeyPackage && w_msg.wire_format == WireFormat::kWelcome, "вид сообщения");
  const auto& kp = std::get<KeyPackage>(kp_msg.body);
  const auto& welcome = std::get<Welcome>(w_msg.body);
  // The reference is a hash of the bare key package. Hashing the MlsMessage around it would match
  // no entry in the Welcome.
  Bytes ref = ref_hash("MLS 1.0 KeyPackage Reference", encode(kp));
  // Points into welcome.secrets, so it is good as long as the decoded message is. It stays null
  // when no entry was made for this key package, and that ends the case.
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets)
    if (s.new_member == ref) mine = &s;
  check(mine, "нет секретов для пакета ключей");
  // The encrypted group info serves as context, which binds the secrets to it: they do not open
  // beside another one.
  Bytes gs_bytes = must(decrypt_with_label(hx(j, "init_priv"), "Welcome", welcome.encrypted_group_info,
                                           mine->encrypted_group_secrets),
                        "group secrets");
  auto gs = dec<GroupSecrets>(gs_bytes, "group secrets");
  // The empty list stands for no PSKs, here and in the key schedule below. Both must agree, since
  // PSKs enter the welcome key as well as the epoch secrets.
  auto [key, nonce] = welcome_key_nonce(welcome_secret(gs.joiner_secret, {}));
  Bytes gi_bytes = must(aead_open(key, nonce, {}, welcome.encrypted_group_info), "group info");
  auto gi = dec<GroupInfo>(gi_bytes, "group info");
  check(verify_with_label(hx(j, "signer_pub"), "GroupInfoTBS", group_info_tbs(gi), gi.signature), "подпись group info");
  EpochSecrets s = key_schedule_from_joiner(gs.joiner_secret, {}, encode(gi.group_context));
  // Shows that the joiner secret and the group context belong together: the tag fits only when
  // both lead to the signer's confirmation key.
  check(equal_const_time(mac(s.confirmation_key, gi.group_context.confirmed_transcript_hash), gi.confirmation_tag),
        "confirmation_tag");
}

// Applies one proposal to a tree and compares the full encoding and the hash. The hash is also
// checked before the change, so a decoding error is not taken for a faulty operation.
void tree_operations_case(const json& j) {
  RatchetTree tree = must(RatchetTree::decode(hx(j, "tree_before")), "tree_before");
  check(tree.tree_hash() == hx(j, "tree_hash_before"), "tree_hash_before");
  auto p = dec<Proposal>(hx(j, "proposal"), "proposal");
  uint32_t sender = j.at("proposal_sender").get<uint32_t>();
  // An add picks its own place and can fail, a removal names the leaf to remove, and an update
  // carries no index, so it applies to the leaf of the sender.
  switch (p.type) {
    case ProposalType::kAdd: must(tree.add_leaf(p.add.leaf_node), "add"); break;
    case ProposalType::kRemove: tree.remove_leaf(p.remove); break;
    case ProposalType::kUpdate: tree.update_leaf(sender, p.update); break;
    default: failure("неожиданное предложение");
  }
  check(tree.encode() == hx(j, "tree_after"), "tree_after");
  check(tree.tree_hash() == hx(j, "tree_hash_after"), "tree_hash_after");
}

// Checks a given tree node by node, leaves and parents alike, and then as a whole.
void tree_validation_case(const json& j) {
  RatchetTree tree = must(RatchetTree::decode(hx(j, "tree")), "tree");
  const json& res = j.at("resolutions");
  const json& hashes = j.at("tree_hashes");
  // Computed once for the whole tree and indexed by node number, the same numbering the case uses
  // for its resolutions and hashes.
  std::vector<Bytes> all = tree.node_hashes();
  for (uint32_t i = 0; i < res.size(); ++i) {
    check(json(tree.resolution(i)) == res[i], fmt::format("resolutions[{}]", i));
    check(all[i] == must(hex_decode(hashes.at(i).get<std::string>()), "hex"), fmt::format("tree_hashes[{}]", i));
  }
  must(tree.verify_parent_hashes(), "parent hash");
  // The group id is needed because leaves that came by an update or a commit are signed together
  // with it.
  must(tree.verify_leaves(hx(j, "group_id")), "подписи листьев");
}

// Has two parts: first the given private keys are matched to the public tree, then each update
// path is applied by the leaves whose keys are known. Work is done on copies, so paths do not
// build on one another.
void treekem_case(const json& j) {
  RatchetTree tree = must(RatchetTree::decode(hx(j, "ratchet_tree")), "ratchet_tree");
  GroupContext ctx = context_of(j, j.at("epoch").get<uint64_t>(), tree.tree_hash());
  std::map<uint32_t, TreeSecrets> privs;
  std::map<uint32_t, Bytes> sig_privs;
  for (const json& lp : j.at("leaves_private")) {
    TreeSecrets s;
    s.leaf = lp.at("index").get<uint32_t>();
    s.leaf_priv = hx(lp, "encryption_priv");
    const LeafNode* leaf = tree.leaf(s.leaf);
    // The test for a null leaf comes first, so an index of a blank leaf fails the check before its
    // key is read.
    check(leaf && must(hpke_public_key(s.leaf_priv), "ключ") == leaf->encryption_key,
          fmt::format("лист {}: ключ", s.leaf));
    for (const json& ps : lp.at("path_secrets")) {
      uint32_t node = ps.at("node").get<uint32_t>();
      // A path secret is not a key itself: a node secret is derived from it and the key pair from
      // that. The public half must equal the key in the tree.
      KeyPair kp = hpke_derive_key_pair(derive_secret(hx(ps, "path_secret"), "node"));
      const ParentNode* p = tree.parent_node(node);
      check(p && p->encryption_key == kp.pub, fmt::format("узел {}: ключ", node));
      s.parents[node] = kp;
    }
    // Stored before s is moved into privs, while its leaf index can still be read.
    sig_privs[s.leaf] = hx(lp, "signature_priv");
    privs[s.leaf] = std::move(s);
  }
  int seed = 0;
  for (const json& up : j.at("update_paths")) {
    uint32_t sender = up.at("sender").get<uint32_t>();
    auto path = dec<UpdatePath>(hx(up, "update_path"), "update_path");
    std::string at = fmt::format("путь от {}: ", sender);
    {
      // The public part of the path is checked without any private keys, on a copy made for this
      // block.
      RatchetTree merged = tree;
      TreeSecrets none;
      none.leaf = sender == 0 ? 1 : 0;
      std::vector<Bytes> pubs;
      for (const auto& n : path.nodes) pubs.push_back(n.encryption_key);
      // Parents whose other child has an empty resolution are left out of a path, so its nodes are
      // counted against the filtered direct path and not the full one.
      check(merged.filtered_direct_path(sender).size() == pubs.size(), at + "длина");
      // The keys are merged before the new leaf is set: merging gives the parent hash that this
      // leaf must already carry in its signed content.
      Bytes ph = merged.merge_path_keys(sender, pubs);
      check(ph == path.leaf_node.parent_hash, at + "parent hash листа");
      merged.set_leaf(sender, path.leaf_node);
      must(merged.verify_parent_hashes(), at + "parent hash");
      check(merged.tree_hash() == hx(up, "tree_hash_after"), at + "tree_hash_after");
    }
    for (auto& [leaf, secrets] : privs) {
      if (leaf == sender) continue;
      // Applying a path changes the tree, the secrets and the context, so each receiver starts
      // from fresh copies.
      RatchetTree t = tree;
      TreeSecrets s = secrets;
      GroupContext c = ctx;
      auto applied = must(apply_update_path(t, s, sender, path, c, {}), at + fmt::format("лист {}", leaf));
      // path_secrets has one entry for each leaf, indexed by leaf number. The path secret differs
      // with the node where a receiver's path meets the sender's, while the commit secret is the
      // same for all of them.
      check(applied.path_secret == must(hex_decode(up.at("path_secrets").at(leaf).get<std::string>()), "hex"),
            at + fmt::format("path_secrets[{}]", leaf));
      check(applied.commit_secret == hx(up, "commit_secret"), at + "commit_secret");
    }
    // A path of our own from the same sender opens for every other leaf alike.
    RatchetTree t = tree;
    TreeSecrets s = privs.at(sender);
    GroupContext c = ctx;
    // Raised before use, so the first path gets seed 1, the second 2. A failure can thus be
    // repeated with the same keys.
    korvel::SeededRandom random(uint64_t(++seed));
    auto created = must(create_update_path(t, s, *tree.leaf(sender), sig_privs.at(sender), c, {}, random),
                        at + "свой путь");
    must(t.verify_parent_hashes(), at + "parent hash своего пути");
    for (auto& [leaf, secrets] : privs) {
      if (leaf == sender) continue;
      RatchetTree t2 = tree;
      TreeSecrets s2 = secrets;
      GroupContext c2 = ctx;
      auto applied = must(apply_update_path(t2, s2, sender, created.path, c2, {}), at + "свой путь");
      check(applied.commit_secret == created.commit_secret, at + "commit_secret своего пути");
      // Sender and receiver must end with equal trees; equal commit secrets alone would not show a
      // difference in the public nodes.
      check(t2 == t, at + "дерево своего пути");
    }
  }
}

// Checks encodings alone: no signature is verified and no message is opened.
void messages_case(const json& j) {
  roundtrip<MlsMessage>(j, "mls_welcome");
  roundtrip<MlsMessage>(j, "mls_group_info");
  roundtrip<MlsMessage>(j, "mls_key_package");
  roundtrip<TreeNodes>(j, "ratchet_tree");
  roundtrip<GroupSecrets>(j, "group_secrets");
  // The fields named after proposals hold their bodies without the proposal type in front, so they
  // are read as the body's own type.
  roundtrip<KeyPackage>(j, "add_proposal");
  roundtrip<LeafNode>(j, "update_proposal");
  // Three proposal bodies are bare fields rather than structures.
  auto bare = [&](const char* key, auto read, auto write) {
    Bytes b = hx(j, key);
    Reader r(b);
    auto v = read(r);
    check(r.done(), key);
    Writer w;
    write(w, v);
    check(w.bytes() == b, fmt::format("{}: другая кодировка", key));
  };
  bare("remove_proposal", [](Reader& r) { return r.u32(); }, [](Writer& w, uint32_t v) { w.u32(v); });
  roundtrip<PreSharedKeyId>(j, "pre_shared_key_proposal");
  roundtrip<ReInit>(j, "re_init_proposal");
  bare("external_init_proposal", [](Reader& r) { return r.vec_bytes(); },
       [](Writer& w, const Bytes& v) { w.vec(v); });
  bare("group_context_extensions_proposal",
       [](Reader& r) {
         Extensions e;
         decode_extensions(r, e);
         return e;
       },
       [](Writer& w, const Extensions& e) { encode_extensions(w, e); });
  roundtrip<Commit>(j, "commit");
  roundtrip<MlsMessage>(j, "public_message_application");
  roundtrip<MlsMessage>(j, "public_message_proposal");
  roundtrip<MlsMessage>(j, "public_message_commit");
  roundtrip<MlsMessage>(j, "private_message");
}

// Reads just the length header and compares the value; the header is not followed by the bytes it
// announces.
void deserialization_case(const json& j) {
  Bytes header = hx(j, "vlbytes_header");
  check(must(decode_size_prefix(header), "vlbytes_header") == j.at("length").get<uint64_t>(), "length");
}

// One kind of case: the field that marks it, the function to run, and the cipher suite a case must
// have to be run. With suite_free the suite is not looked at.
struct Format {
  const char* marker;
  // Null means the passive-client scenario, which is called apart because it can end in a skip.
  void (*run)(const json&);
  bool suite_free;
  uint16_t suite;
};

// The first marker found in a case decides, so a new entry must use a field that the kinds below
// it do not have, or it has to stand after them.
const Format kFormats[] = {
    {"mls_welcome", messages_case, true, 0},
    {"vlbytes_header", deserialization_case, true, 0},
    {"n_leaves", tree_math_case, true, 0},
    {"ref_hash", crypto_basics_case, false, kSuite},
    {"leaves", secret_tree_case, false, kSuite},
    {"proposal_pub", message_protection_case, false, kSuite},
    {"initial_init_secret", key_schedule_case, false, kSuite},
    {"psks", psk_case, false, kSuite},
    {"interim_transcript_hash_before", transcript_case, false, kSuite},
    {"initial_epoch_authenticator", nullptr, false, kSuite},
    {"signer_pub", welcome_case, false, kSuite},
    {"tree_before", tree_operations_case, false, 1},
    {"resolutions", tree_validation_case, false, kSuite},
    {"update_paths", treekem_case, false, kSuite},
};

}  // namespace

Report run(const json& cases, const std::string& name) {
  Report report;
  if (!cases.is_array()) {
    // A file of the wrong shape counts as one failure, so it cannot pass as a file with no cases.
    report.failed = 1;
    report.lines.push_back(name + ": не массив случаев");
    return report;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    const Format* format = nullptr;
    for (const auto& f : kFormats)
      if (c.is_object() && c.contains(f.marker)) {
        format = &f;
        break;
      }
    std::string label = fmt::format("{} #{}", name, i);
    if (!format) {
      // An unknown kind fails instead of being passed over, so a new format or a renamed field
      // does not go unnoticed.
      ++report.failed;
      report.lines.push_back(label + ": неизвестный вид случая");
      continue;
    }
    // Cases of other suites are left out without a line and without being counted, so the totals
    // can be lower than the number of cases. A case with no suite field is compared as 0.
    if (!format->suite_free && c.value("cipher_suite", 0) != format->suite) continue;
    try {
      if (format->run) {
        format->run(c);
      } else {
        auto outcome = run_passive_client(c);
        if (!outcome) failure(fmt::format("{:#}", outcome.error()));
        // Text in a successful outcome is the reason for a skip. The continue keeps such a case
        // from being counted as passed too.
        if (!outcome->empty()) {
          ++report.skipped;
          report.lines.push_back(label + ": пропущен: " + *outcome);
          continue;
        }
      }
      ++report.passed;
    } catch (const CaseFailure& f) {
      // Whatever the case had left to check is dropped; the loop goes on with the next one.
      ++report.failed;
      report.lines.push_back(label + ": " + f.why);
    } catch (const std::exception& e) {
      ++report.failed;
      report.lines.push_back(label + ": " + e.what());
    }
  }
  return report;
}

// Reports a file that cannot be opened or parsed as one failed case, so the caller needs no
// separate error path.
Report run_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Report r;
    r.failed = 1;
    r.lines.push_back(path + ": файл не открыт");
    return r;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
  json cases = json::parse(ss.str(), nullptr, false);
  if (cases.is_discarded()) {
    Report r;
    r.failed = 1;
    r.lines.push_back(path + ": не JSON");
    return r;
  }
  // Labels use the bare file name: "a/b/tree.json" gives "tree.json". Without a slash find_last_of
  // returns npos, adding 1 wraps to 0, and the whole path is kept.
  std::string name = path.substr(path.find_last_of('/') + 1);
  return run(cases, name);
}

}  // namespace korvel::mls::vectors
