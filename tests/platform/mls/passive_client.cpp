/*
 * Plays one member through a recorded scenario. It rebuilds a client from the private keys in the
 * case, joins from the Welcome, then goes epoch by epoch through the proposals and the commit,
 * comparing the epoch authenticator after the join and after each commit. Between epochs the group
 * lives in memory storage: it is saved once a step has matched and loaded again for the next one.
 * The client points to storages and a random source that are locals of the same function.
 */
#include "tests/platform/mls/passive_client.h"

#include <fmt/format.h>

#include "platform/mls/group.h"
#include "platform/mls/memory_storage.h"

namespace korvel::mls::vectors {
namespace {

// A missing field and one that is not text give the same error with the field's name; bad hex
// gives the error of hex_decode.
Result<Bytes> hex_of(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return fail(ErrorKind::kInvalid, "нет поля {}", key);
  return hex_decode(j[key].get<std::string>());
}

// Callers pass null for an absent message, which is refused here as not being text.
Result<MlsMessage> message_of(const nlohmann::json& v) {
  if (!v.is_string()) return fail(ErrorKind::kInvalid, "сообщение не текст");
  Bytes b = TRY(hex_decode(v.get<std::string>()));
  return decode_exact<MlsMessage>(b, "сообщение");
}

}  // namespace

// Our engine takes no PSK. A case that lists external PSKs is run like any other; only where
// its Welcome or one of its messages uses one is it left out, and the engine's refusal says
// where.
bool psk_refusal(const Error& e) { return e.is(ErrorKind::kUnsupported) && e.message() == kPskRefusal; }

Result<std::string> run_passive_client(const nlohmann::json& c) {
  const bool lists_psks = c.contains("external_psks") && c["external_psks"].is_array() && !c["external_psks"].empty();
  // Gives a reason to skip, or nothing when the error must count as a failure. Both conditions are
  // needed: a PSK refusal in a case that lists no external PSKs is a real error.
  auto skipped = [&](const Error& e, const std::string& where) -> std::optional<std::string> {
    if (!lists_psks || !psk_refusal(e)) return std::nullopt;
    return where + " использует PSK, а их движок не принимает";
  };
  Bytes kp_bytes = TRY(hex_of(c, "key_package"));
  KeyPackage kp;
  // The key package may come wrapped in an MlsMessage or bare. The wrapped form is tried first,
  // and the error reported for bytes that fit neither is that of the bare form.
  if (auto m = decode_exact<MlsMessage>(kp_bytes, "пакет ключей"); m && std::holds_alternative<KeyPackage>(m->body)) {
    kp = std::get<KeyPackage>(m->body);
  } else {
    kp = TRY(decode_exact<KeyPackage>(kp_bytes, "пакет ключей"));
  }
  MemoryGroupStorage groups;
  MemoryKeyPackageStorage key_packages;
  korvel::SystemRandom random;
  Client client;
  client.signature_priv = TRY(hex_of(c, "signature_priv"));
  client.signature_pub = kp.leaf_node.signature_key;
  client.credential = kp.leaf_node.credential;
  client.capabilities = kp.leaf_node.capabilities;
  client.groups = &groups;
  client.key_packages = &key_packages;
  // The scenario's own time: its key packages were valid when it was recorded.
  uint64_t now = kp.leaf_node.lifetime.not_before;
  client.now_seconds = [now] { return now; };
  client.random = &random;
  // The keys are checked against the key package before joining, so a mismatch in the case is
  // reported as such and not as a failed decryption later.
  if (TRY(signature_public_key(client.signature_priv)) != client.signature_pub)
    return fail(ErrorKind::kInvalid, "signature_priv не сходится с пакетом ключей");
  Bytes init_priv = TRY(hex_of(c, "init_priv"));
  Bytes enc_priv = TRY(hex_of(c, "encryption_priv"));
  if (TRY(hpke_public_key(init_priv)) != kp.init_key || TRY(hpke_public_key(enc_priv)) != kp.leaf_node.encryption_key)
    return fail(ErrorKind::kInvalid, "закрытые ключи не сходятся с пакетом ключей");
  // The join gets no private keys as arguments, so they must be in the client's storage before it.
  TRY(store_key_package(client, kp, init_priv, enc_priv));

  MlsMessage welcome = TRY(message_of(c.value("welcome", nlohmann::json())));
  if (!std::holds_alternative<Welcome>(welcome.body)) return fail(ErrorKind::kInvalid, "welcome не приглашение");
  // Without a separate tree a null pointer is passed, and the tree then has to come with the
  // Welcome itself.
  std::optional<RatchetTree> tree;
  if (c.contains("ratchet_tree") && c["ratchet_tree"].is_string())
    tree = TRY(RatchetTree::decode(TRY(hex_of(c, "ratchet_tree"))));
  auto joined = Group::join(client, std::get<Welcome>(welcome.body), tree ? &*tree : nullptr);
  if (!joined) {
    if (auto why = skipped(joined.error(), "приглашение")) return *why;
    return fail(std::move(joined).error());
  }
  Group g = std::move(*joined);
  // A case with no epochs passes on this comparison alone.
  if (g.epoch_authenticator() != TRY(hex_of(c, "initial_epoch_authenticator")))
    return fail(ErrorKind::kInvalid, "initial_epoch_authenticator");
  g.save(client);
  size_t n = 0;
  for (const auto& e : c.value("epochs", nlohmann::json::array())) {
    // Loading at each epoch also tests that the saved state is complete, since nothing but the
    // group id is carried over in memory.
    Group cur = TRY(Group::load(client, g.group_id()));
    // Proposals go first because the commit may refer to them. They change cur, and it is saved
    // only after the commit has matched.
    for (const auto& p : e.value("proposals", nlohmann::json::array())) {
      auto r = cur.process(client, TRY(message_of(p)));
      if (!r) {
        if (auto why = skipped(r.error(), fmt::format("эпоха {}: предложение", n))) return *why;
        return fail(r.error().wrap(fmt::format("эпоха {}: предложение", n)));
      }
    }
    auto r = cur.process(client, TRY(message_of(e.value("commit", nlohmann::json()))));
    if (!r) {
      if (auto why = skipped(r.error(), fmt::format("эпоха {}: изменение", n))) return *why;
      return fail(r.error().wrap(fmt::format("эпоха {}: изменение", n)));
    }
    if (cur.epoch_authenticator() != TRY(hex_of(e, "epoch_authenticator")))
      return fail(ErrorKind::kInvalid, "эпоха {}: epoch_authenticator", n);
    cur.save(client);
    ++n;
  }
  return std::string();
}

}  // namespace korvel::mls::vectors
