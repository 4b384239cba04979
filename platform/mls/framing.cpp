/*
 * Wraps group content for sending and unwraps it on receipt, in an open form and an encrypted one.
 * The sender signs first with sign_content(), then passes content and signature to make_public()
 * or make_private(). The receiver runs open_public() or open_private() and must then call
 * verify_content(), because opening alone does not check the signature. The functions hold no
 * state of their own; make_private() and open_private() change the SecretTree they are given, even
 * when they fail later on.
 */
#include "platform/mls/framing.h"

namespace korvel::mls {
namespace {

Error framing_error(std::string_view what) { return Error::make(ErrorKind::kInvalid, "сообщение группы: {}", what); }

// The MAC covers the signed content and also the signature and confirmation tag, so a change to
// one of them after tagging breaks the tag.
Bytes membership_tag(const AuthenticatedContent& ac, const GroupContext& context, ByteView membership_key) {
  Writer w;
  w.raw(framed_content_tbs(ac.wire_format, ac.content, &context));
  encode(w, ac.auth, ac.content.content_type);
  return mac(membership_key, w.bytes());
}

// Both sides build this from the fields sent in clear. If the epoch or the authenticated data is
// altered on the way, decryption of the content fails.
Bytes content_aad(const PrivateMessage& m) {
  Writer w;
  w.vec(m.group_id);
  w.u64(m.epoch);
  w.u8(uint8_t(m.content_type));
  w.vec(m.authenticated_data);
  return w.take();
}

Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  w.vec(m.group_id);
  w.u64(m.epoch);
  w.u8(uint8_t(m.content_type));
  return w.take();
}

// Proposals and commits draw from the same handshake keys; application messages have their own.
SecretTree::Kind kind_of(ContentType t) {
  return t == ContentType::kApplication ? SecretTree::Kind::kApplication : SecretTree::Kind::kHandshake;
}

// XOR undoes itself, so sealing and opening use the same call: a nonce byte 0x5A with guard byte
// 0x0F becomes 0x55, and again 0x5A. Both arguments need at least 4 bytes.
void guard_nonce(Bytes& nonce, ByteView reuse_guard) {
  for (size_t i = 0; i < 4; ++i) nonce[i] ^= reuse_guard[i];
}

}  // namespace

Result<Bytes> sign_content(WireFormat wf, const FramedContent& content, const GroupContext& context,
                           ByteView signature_priv) {
  return sign_with_label(signature_priv, "FramedContentTBS", framed_content_tbs(wf, content, &context));
}

bool verify_content(const AuthenticatedContent& ac, const GroupContext& context, ByteView signature_pub) {
  return verify_with_label(signature_pub, "FramedContentTBS",
                           framed_content_tbs(ac.wire_format, ac.content, &context), ac.auth.signature);
}

Result<PublicMessage> make_public(const FramedContent& content, const FramedContentAuthData& auth,
                                  const GroupContext& context, ByteView membership_key) {
  if (content.content_type == ContentType::kApplication)
    return fail(framing_error("сообщение приложения не отправляется открытым"));
  PublicMessage m{content, auth, {}};
  if (content.sender.type == SenderType::kMember)
    m.membership_tag = membership_tag({WireFormat::kPublic, content, auth}, context, membership_key);
  return m;
}

Result<AuthenticatedContent> open_public(const PublicMessage& msg, const GroupContext& context,
                                         ByteView membership_key) {
  if (msg.content.group_id != context.group_id) return fail(framing_error("другая группа"));
  if (msg.content.epoch != context.epoch) return fail(framing_error("другая эпоха"));
  if (msg.content.content_type == ContentType::kApplication)
    return fail(framing_error("открытое сообщение приложения"));
  AuthenticatedContent ac{WireFormat::kPublic, msg.content, msg.auth};
  if (msg.content.sender.type == SenderType::kMember) {
    if (!equal_const_time(membership_tag(ac, context, membership_key), msg.membership_tag))
      return fail(ErrorKind::kCrypto, "сообщение группы: неверная метка участника");
  } else {
    return fail(framing_error("отправитель не участник"));
  }
  return ac;
}

Result<PrivateMessage> make_private(const AuthenticatedContent& ac, SecretTree& keys,
                                    ByteView sender_data_secret, size_t padding, Random& random) {
  const FramedContent& c = ac.content;
  if (c.sender.type != SenderType::kMember) return fail(framing_error("отправитель не участник"));
  PrivateMessage m;
  m.group_id = c.group_id;
  m.epoch = c.epoch;
  m.content_type = c.content_type;
  m.authenticated_data = c.authenticated_data;

  Writer body;
  switch (c.content_type) {
    case ContentType::kApplication: body.vec(c.application_data); break;
    case ContentType::kProposal: encode(body, c.proposal); break;
    case ContentType::kCommit: encode(body, c.commit); break;
  }
  encode(body, ac.auth, c.content_type);
  Bytes plain = body.take();
  plain.resize(plain.size() + padding, 0);

  // The tree moves on here, before encryption can fail. A caller that wants to keep its keys on
  // failure passes a copy, as Group::State::seal() does.
  auto key = TRY(keys.next(c.sender.index, kind_of(c.content_type)));
  // A fresh random guard keeps the nonce different if an older state is restored and the same
  // generation is used again.
  Bytes guard = random.bytes(4);
  guard_nonce(key.nonce, guard);
  auto ct = aead_seal(key.key, key.nonce, content_aad(m), plain);
  wipe(plain);
  uint32_t generation = key.generation;
  key.wipe_all();
  if (!ct) return fail(ct.error());
  m.ciphertext = std::move(*ct);

  Writer sd;
  sd.u32(c.sender.index);
  sd.u32(generation);
  sd.raw(guard);
  // The sender data key is derived from the ciphertext, so the content has to be sealed first.
  auto [sd_key, sd_nonce] = sender_data_key_nonce(sender_data_secret, m.ciphertext);
  auto esd = aead_seal(sd_key, sd_nonce, sender_data_aad(m), sd.bytes());
  wipe(sd_key);
  if (!esd) return fail(esd.error());
  m.encrypted_sender_data = std::move(*esd);
  return m;
}

Result<OpenedPrivate> open_private(const PrivateMessage& msg, SecretTree& keys, ByteView sender_data_secret) {
  auto [sd_key, sd_nonce] = sender_data_key_nonce(sender_data_secret, msg.ciphertext);
  auto sd = aead_open(sd_key, sd_nonce, sender_data_aad(msg), msg.encrypted_sender_data);
  wipe(sd_key);
  if (!sd) return fail(ErrorKind::kCrypto, "сообщение группы: отправитель не расшифрован");
  Reader sr(*sd);
  uint32_t leaf = sr.u32();
  uint32_t generation = sr.u32();
  ByteView guard = sr.raw(4);
  // The sender data must be exactly leaf, generation and guard, 4 + 4 + 4 = 12 bytes.
  if (!sr.done()) return fail(framing_error("неверные данные отправителя"));

  // The leaf and generation come from the sender data, so that part has to be opened before the
  // content key can be found.
  auto key = TRY(keys.take(leaf, kind_of(msg.content_type), generation));
  guard_nonce(key.nonce, guard);
  auto plain = aead_open(key.key, key.nonce, content_aad(msg), msg.ciphertext);
  key.wipe_all();
  if (!plain) return fail(ErrorKind::kCrypto, "сообщение группы: не расшифровано");

  OpenedPrivate out;
  out.generation = generation;
  out.content.wire_format = WireFormat::kPrivate;
  FramedContent& c = out.content.content;
  c.group_id = msg.group_id;
  c.epoch = msg.epoch;
  c.sender = {SenderType::kMember, leaf};
  c.authenticated_data = msg.authenticated_data;
  c.content_type = msg.content_type;
  Reader r(*plain);
  switch (msg.content_type) {
    case ContentType::kApplication: c.application_data = r.vec_bytes(); break;
    case ContentType::kProposal: decode(r, c.proposal); break;
    case ContentType::kCommit: decode(r, c.commit); break;
  }
  decode(r, out.content.auth, msg.content_type);
  // Read errors gather in the reader, so one check after the last field covers the content and the
  // signature data together.
  if (!r.ok()) {
    wipe(*plain);
    return fail(framing_error("неверное содержимое"));
  }
  // What is left after the last field must be zeros; a single other byte refuses the message.
  for (uint8_t b : r.raw(r.left()))
    if (b != 0) {
      wipe(*plain);
      return fail(framing_error("неверное заполнение"));
    }
  wipe(*plain);
  return out;
}

}  // namespace korvel::mls
