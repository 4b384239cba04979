/*
 * Runs the key schedule as one chain: init and commit secrets give the joiner secret, joiner and
 * PSK secrets give the member secret, and that gives the Welcome secret and the epoch secret
 * behind the rest. A joiner, who starts from the joiner secret, enters halfway, at
 * key_schedule_from_joiner, and reaches the same secrets if context and PSKs are the same.
 * Intermediate secrets are wiped here; the returned ones are the caller's to wipe.
 */
#include "platform/mls/key_schedule.h"

namespace korvel::mls {
namespace {

// welcome_secret comes from the member secret, not from the epoch secret, because a joiner needs
// it to open the group info before it knows the group context.
void derive_rest(EpochSecrets& s, ByteView member_secret, ByteView group_context) {
  s.welcome_secret = derive_secret(member_secret, "welcome");
  s.epoch_secret = expand_with_label(member_secret, "epoch", group_context, kHashSize);
  s.sender_data_secret = derive_secret(s.epoch_secret, "sender data");
  s.encryption_secret = derive_secret(s.epoch_secret, "encryption");
  s.exporter_secret = derive_secret(s.epoch_secret, "exporter");
  s.external_secret = derive_secret(s.epoch_secret, "external");
  s.confirmation_key = derive_secret(s.epoch_secret, "confirm");
  s.membership_key = derive_secret(s.epoch_secret, "membership");
  s.resumption_psk = derive_secret(s.epoch_secret, "resumption");
  s.epoch_authenticator = derive_secret(s.epoch_secret, "authentication");
  s.init_secret = derive_secret(s.epoch_secret, "init");
}

// An empty PSK secret becomes the zero vector, which psk_secret also returns for an empty list, so
// both ways of saying "no PSKs" agree.
Bytes member_secret(ByteView joiner_secret, ByteView psk_secret) {
  Bytes zero = zeros();
  return kdf_extract(joiner_secret, psk_secret.empty() ? ByteView(zero) : psk_secret);
}

}  // namespace

void EpochSecrets::wipe_all() {
  for (Bytes* b : {&joiner_secret, &welcome_secret, &epoch_secret, &sender_data_secret, &encryption_secret,
                   &exporter_secret, &epoch_authenticator, &external_secret, &confirmation_key,
                   &membership_key, &resumption_psk, &init_secret})
    wipe(*b);
}

EpochSecrets key_schedule(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                          ByteView group_context) {
  Bytes zero = zeros();
  Bytes prk = kdf_extract(init_secret, commit_secret.empty() ? ByteView(zero) : commit_secret);
  Bytes joiner = expand_with_label(prk, "joiner", group_context, kHashSize);
  wipe(prk);
  EpochSecrets s = key_schedule_from_joiner(joiner, psk_secret, group_context);
  wipe(joiner);
  return s;
}

EpochSecrets key_schedule_from_joiner(ByteView joiner_secret, ByteView psk_secret, ByteView group_context) {
  EpochSecrets s;
  s.joiner_secret.assign(joiner_secret.begin(), joiner_secret.end());
  Bytes member = member_secret(joiner_secret, psk_secret);
  derive_rest(s, member, group_context);
  wipe(member);
  return s;
}

Bytes welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  Bytes member = member_secret(joiner_secret, psk_secret);
  Bytes out = derive_secret(member, "welcome");
  wipe(member);
  return out;
}

std::pair<Bytes, Bytes> welcome_key_nonce(ByteView secret) {
  return {expand_with_label(secret, "key", {}, kAeadKeySize),
          expand_with_label(secret, "nonce", {}, kAeadNonceSize)};
}

Bytes exporter(ByteView exporter_secret, std::string_view label, ByteView context, size_t length) {
  Bytes derived = derive_secret(exporter_secret, label);
  // Hashing the context gives the expansion a fixed-size input whatever the caller passes.
  Bytes out = expand_with_label(derived, "exported", hash(context), length);
  wipe(derived);
  return out;
}

Bytes psk_secret(const std::vector<PskInput>& psks) {
  Bytes secret = zeros();
  for (size_t i = 0; i < psks.size(); ++i) {
    Bytes extracted = kdf_extract(zeros(), psks[i].psk);
    Writer label;
    encode(label, psks[i].id);
    // Index and count are part of the label, so order and number of PSKs change the result: two
    // PSKs get (0, 2) and (1, 2).
    label.u16(uint16_t(i));
    label.u16(uint16_t(psks.size()));
    Bytes input = expand_with_label(extracted, "derived psk", label.bytes(), kHashSize);
    wipe(extracted);
    Bytes next = kdf_extract(input, secret);
    wipe(input);
    wipe(secret);
    secret = std::move(next);
  }
  return secret;
}

// Covers the commit up to its signature. The confirmation tag is left out because it is computed
// from this hash; interim_transcript_hash adds it afterwards, and its result is the
// `interim_before` of the next commit.
Bytes confirmed_transcript_hash(ByteView interim_before, WireFormat wf, const FramedContent& content,
                                ByteView signature) {
  Writer w;
  w.raw(interim_before);
  w.u16(uint16_t(wf));
  encode(w, content);
  w.vec(signature);
  return hash(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.vec(confirmation_tag);
  return hash(w.bytes());
}

}  // namespace korvel::mls
