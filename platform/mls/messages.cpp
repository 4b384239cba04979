/*
 * Turns the protocol structures into bytes and back through pairs of encode and decode overloads,
 * which must visit the same fields in the same order. Structures call the overloads of their
 * parts, and lists go through write_list and read_list. Decoders return nothing: they mark the
 * Reader as failed and may run on, so a decoded value means something only if the reader is still
 * good at the end. The functions ending in _tbs build the bytes to be signed from the same code as
 * the encoders, which keeps signed and sent fields alike.
 */
#include "platform/mls/messages.h"

namespace korvel::mls {
namespace {

// The list is framed by its length in bytes, not by a count, so the frame can be completed only
// after the last element: `mark` ties close to its own open when lists are nested.
template <typename T, typename F>
void write_list(Writer& w, const std::vector<T>& list, F&& each) {
  size_t mark = w.open();
  for (const auto& v : list) each(w, v);
  w.close(mark);
}

// Reads elements until the framed bytes run out, replacing what the list held. `each` must consume
// input or fail the reader, or the loop would not end. An element that fails halfway is still
// appended, so after an error the list may end in a partial one.
template <typename T, typename F>
void read_list(Reader& r, std::vector<T>& list, F&& each, size_t max_count = SIZE_MAX) {
  Reader s = r.sub();
  list.clear();
  while (s.ok() && !s.empty()) {
    // Reached only with bytes left, so exactly max_count elements pass and one more is refused
    // before it is parsed.
    if (list.size() == max_count) {
      s.fail();
      break;
    }
    T v{};
    each(s, v);
    list.push_back(std::move(v));
  }
  s.finish();
}

template <typename T>
void write_list(Writer& w, const std::vector<T>& list) {
  write_list(w, list, [](Writer& ww, const T& v) { encode(ww, v); });
}

template <typename T>
void read_list(Reader& r, std::vector<T>& list) {
  read_list(r, list, [](Reader& rr, T& v) { decode(rr, v); });
}

void write_u16s(Writer& w, const std::vector<uint16_t>& v) {
  write_list(w, v, [](Writer& ww, uint16_t x) { ww.u16(x); });
}
void read_u16s(Reader& r, std::vector<uint16_t>& v) {
  read_list(r, v, [](Reader& rr, uint16_t& x) { x = rr.u16(); });
}

// Reads a presence byte: 0 is absent, 1 is present, and 2 or more fails, so each state has one
// encoding. A failed read gives false too, which keeps callers from decoding a body that isn't
// there.
bool read_optional(Reader& r) {
  uint8_t p = r.u8();
  if (p > 1) r.fail();
  return p == 1 && r.ok();
}

// Everything in a leaf node but its signature, shared by the encoding and leaf_node_tbs. A changed
// field here must change in the LeafNode decoder too, and it alters the bytes that leaf signatures
// cover.
void write_leaf_core(Writer& w, const LeafNode& v) {
  w.vec(v.encryption_key);
  w.vec(v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  w.u8(uint8_t(v.source));
  switch (v.source) {
    case LeafNodeSource::kKeyPackage:
      w.u64(v.lifetime.not_before);
      w.u64(v.lifetime.not_after);
      break;
    case LeafNodeSource::kUpdate:
      break;
    case LeafNodeSource::kCommit:
      w.vec(v.parent_hash);
      break;
  }
  encode_extensions(w, v.extensions);
}

void write_content_body(Writer& w, const FramedContent& v) {
  w.u8(uint8_t(v.content_type));
  switch (v.content_type) {
    case ContentType::kApplication:
      w.vec(v.application_data);
      break;
    case ContentType::kProposal:
      encode(w, v.proposal);
      break;
    case ContentType::kCommit:
      encode(w, v.commit);
      break;
  }
}

}  // namespace

// The data stays opaque, so an extension of an unknown type survives decoding and encoding, and
// signatures over the list can still be checked.
void encode(Writer& w, const Extension& v) {
  w.u16(v.type);
  w.vec(v.data);
}
void decode(Reader& r, Extension& v) {
  v.type = r.u16();
  v.data = r.vec_bytes();
}

void encode_extensions(Writer& w, const Extensions& v) { write_list(w, v); }
void decode_extensions(Reader& r, Extensions& v) { read_list(r, v); }

void encode(Writer& w, const Capabilities& v) {
  write_u16s(w, v.versions);
  write_u16s(w, v.cipher_suites);
  write_u16s(w, v.extensions);
  write_u16s(w, v.proposals);
  write_u16s(w, v.credentials);
}
void decode(Reader& r, Capabilities& v) {
  read_u16s(r, v.versions);
  read_u16s(r, v.cipher_suites);
  read_u16s(r, v.extensions);
  read_u16s(r, v.proposals);
  read_u16s(r, v.credentials);
}

void encode(Writer& w, const Credential& v) {
  w.u16(v.type);
  if (v.type == kCredentialBasic) {
    w.vec(v.identity);
  } else if (v.type == kCredentialX509) {
    write_list(w, v.certificates, [](Writer& ww, const Bytes& c) { ww.vec(c); });
  }
}
void decode(Reader& r, Credential& v) {
  v.type = r.u16();
  if (v.type == kCredentialBasic) {
    v.identity = r.vec_bytes();
  } else if (v.type == kCredentialX509) {
    read_list(r, v.certificates, [](Reader& rr, Bytes& c) { c = rr.vec_bytes(); });
  } else {
    // The layout of an unknown type isn't known, so there is no telling where the credential ends
    // and the next field begins.
    r.fail();
  }
}

void encode(Writer& w, const LeafNode& v) {
  write_leaf_core(w, v);
  w.vec(v.signature);
}
// Fields that the source doesn't use are left as they were, not cleared, so decode into a fresh
// object. The same holds for the optional parts of Commit and GroupSecrets.
void decode(Reader& r, LeafNode& v) {
  v.encryption_key = r.vec_bytes();
  v.signature_key = r.vec_bytes();
  decode(r, v.credential);
  decode(r, v.capabilities);
  uint8_t source = r.u8();
  switch (source) {
    case uint8_t(LeafNodeSource::kKeyPackage):
      v.lifetime.not_before = r.u64();
      v.lifetime.not_after = r.u64();
      break;
    case uint8_t(LeafNodeSource::kUpdate):
      break;
    case uint8_t(LeafNodeSource::kCommit):
      v.parent_hash = r.vec_bytes();
      break;
    default:
      r.fail();
  }
  v.source = LeafNodeSource(source);
  decode_extensions(r, v.extensions);
  v.signature = r.vec_bytes();
}

Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index) {
  Writer w;
  write_leaf_core(w, leaf);
  // The leaf of a key package is signed before its owner has a place in a group, so it can't name
  // one. Update and commit leaves add group id and index, which ties the signature to one place:
  // the same leaf at index 2 and at index 3 gives different bytes.
  if (leaf.source != LeafNodeSource::kKeyPackage) {
    w.vec(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

void encode(Writer& w, const KeyPackage& v) {
  // Written raw, without a length prefix, because the signed bytes are themselves the leading
  // fields that decode reads one by one.
  w.raw(key_package_tbs(v));
  w.vec(v.signature);
}
void decode(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.vec_bytes();
  decode(r, v.leaf_node);
  decode_extensions(r, v.extensions);
  v.signature = r.vec_bytes();
}

Bytes key_package_tbs(const KeyPackage& v) {
  Writer w;
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.vec(v.init_key);
  // The full leaf node goes in, its signature included, so the leaf must be signed before the key
  // package is.
  encode(w, v.leaf_node);
  encode_extensions(w, v.extensions);
  return w.take();
}

void encode(Writer& w, const ParentNode& v) {
  w.vec(v.encryption_key);
  w.vec(v.parent_hash);
  write_list(w, v.unmerged_leaves, [](Writer& ww, uint32_t x) { ww.u32(x); });
}
void decode(Reader& r, ParentNode& v) {
  v.encryption_key = r.vec_bytes();
  v.parent_hash = r.vec_bytes();
  read_list(r, v.unmerged_leaves, [](Reader& rr, uint32_t& x) { x = rr.u32(); });
}

// The type byte is written by hand, 1 for a leaf and 2 for a parent, and doesn't depend on the
// order of alternatives in the variant.
void encode(Writer& w, const Node& v) {
  if (auto* leaf = std::get_if<LeafNode>(&v)) {
    w.u8(1);
    encode(w, *leaf);
  } else {
    w.u8(2);
    encode(w, std::get<ParentNode>(v));
  }
}
void decode(Reader& r, Node& v) {
  uint8_t type = r.u8();
  if (type == 1) {
    LeafNode leaf;
    decode(r, leaf);
    v = std::move(leaf);
  } else if (type == 2) {
    ParentNode parent;
    decode(r, parent);
    v = std::move(parent);
  } else {
    r.fail();
  }
}

void encode(Writer& w, const TreeNodes& v) {
  // A blank node still takes one byte, 0, so that an element's position in the list remains its
  // node index.
  write_list(w, v, [](Writer& ww, const std::optional<Node>& n) {
    ww.u8(n ? 1 : 0);
    if (n) encode(ww, *n);
  });
}
void decode(Reader& r, TreeNodes& v) {
  // A tree with n leaf places has 2n - 1 nodes, 15 for 8 leaves, hence the bound on the list. The
  // size_t cast makes the doubling happen in the wider type.
  read_list(
      r, v,
      [](Reader& rr, std::optional<Node>& n) {
        if (read_optional(rr)) {
          n.emplace();
          decode(rr, *n);
        }
      },
      2 * size_t(kMaxLeaves) - 1);
}

void encode(Writer& w, const HpkeCiphertext& v) {
  w.vec(v.kem_output);
  w.vec(v.ciphertext);
}
void decode(Reader& r, HpkeCiphertext& v) {
  v.kem_output = r.vec_bytes();
  v.ciphertext = r.vec_bytes();
}

void encode(Writer& w, const UpdatePathNode& v) {
  w.vec(v.encryption_key);
  write_list(w, v.encrypted_path_secret);
}
void decode(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.vec_bytes();
  read_list(r, v.encrypted_path_secret);
}

void encode(Writer& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  write_list(w, v.nodes);
}
void decode(Reader& r, UpdatePath& v) {
  decode(r, v.leaf_node);
  read_list(r, v.nodes);
}

// The type selects the fields: an external PSK is named by its id, a resumption PSK by usage,
// group and epoch. The nonce follows in both cases.
void encode(Writer& w, const PreSharedKeyId& v) {
  w.u8(uint8_t(v.type));
  if (v.type == PskType::kExternal) {
    w.vec(v.psk_id);
  } else {
    w.u8(v.usage);
    w.vec(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.vec(v.psk_nonce);
}
void decode(Reader& r, PreSharedKeyId& v) {
  uint8_t type = r.u8();
  if (type == uint8_t(PskType::kExternal)) {
    v.psk_id = r.vec_bytes();
  } else if (type == uint8_t(PskType::kResumption)) {
    v.usage = r.u8();
    v.psk_group_id = r.vec_bytes();
    v.psk_epoch = r.u64();
  } else {
    r.fail();
  }
  v.type = PskType(type);
  v.psk_nonce = r.vec_bytes();
}

void encode(Writer& w, const ReInit& v) {
  w.vec(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  encode_extensions(w, v.extensions);
}
void decode(Reader& r, ReInit& v) {
  v.group_id = r.vec_bytes();
  v.version = r.u16();
  v.cipher_suite = r.u16();
  decode_extensions(r, v.extensions);
}

void encode(Writer& w, const Proposal& v) {
  w.u16(uint16_t(v.type));
  switch (v.type) {
    case ProposalType::kAdd: encode(w, v.add); break;
    case ProposalType::kUpdate: encode(w, v.update); break;
    case ProposalType::kRemove: w.u32(v.remove); break;
    case ProposalType::kPsk: encode(w, v.psk); break;
    case ProposalType::kReinit: encode(w, v.reinit); break;
    case ProposalType::kExternalInit: w.vec(v.kem_output); break;
    case ProposalType::kGroupContextExtensions: encode_extensions(w, v.extensions); break;
  }
}
void decode(Reader& r, Proposal& v) {
  uint16_t type = r.u16();
  v.type = ProposalType(type);
  switch (v.type) {
    case ProposalType::kAdd: decode(r, v.add); break;
    case ProposalType::kUpdate: decode(r, v.update); break;
    case ProposalType::kRemove: v.remove = r.u32(); break;
    case ProposalType::kPsk: decode(r, v.psk); break;
    case ProposalType::kReinit: decode(r, v.reinit); break;
    case ProposalType::kExternalInit: v.kem_output = r.vec_bytes(); break;
    case ProposalType::kGroupContextExtensions: decode_extensions(r, v.extensions); break;
    // A proposal carries no length of its own, so one of an unknown type can't be skipped and
    // fails the whole structure around it.
    default: r.fail();
  }
}

// Form 1 holds the proposal itself, form 2 only a reference to one sent separately. For the
// second, `proposal` is not filled by decoding and has to be looked up by the reference.
void encode(Writer& w, const ProposalOrRef& v) {
  if (v.by_reference) {
    w.u8(2);
    w.vec(v.reference);
  } else {
    w.u8(1);
    encode(w, v.proposal);
  }
}
void decode(Reader& r, ProposalOrRef& v) {
  uint8_t type = r.u8();
  if (type == 1) {
    v.by_reference = false;
    decode(r, v.proposal);
  } else if (type == 2) {
    v.by_reference = true;
    v.reference = r.vec_bytes();
  } else {
    r.fail();
  }
}

void encode(Writer& w, const Commit& v) {
  write_list(w, v.proposals);
  w.u8(v.path ? 1 : 0);
  if (v.path) encode(w, *v.path);
}
void decode(Reader& r, Commit& v) {
  read_list(r, v.proposals);
  if (read_optional(r)) {
    v.path.emplace();
    decode(r, *v.path);
  }
}

// Only member and external senders have an index. For the other two kinds nothing is written, and
// decoding leaves `index` untouched.
void encode(Writer& w, const Sender& v) {
  w.u8(uint8_t(v.type));
  if (v.type == SenderType::kMember || v.type == SenderType::kExternal) w.u32(v.index);
}
void decode(Reader& r, Sender& v) {
  uint8_t type = r.u8();
  if (type < 1 || type > 4) r.fail();
  v.type = SenderType(type);
  if (v.type == SenderType::kMember || v.type == SenderType::kExternal) v.index = r.u32();
}

void encode(Writer& w, const FramedContent& v) {
  w.vec(v.group_id);
  w.u64(v.epoch);
  encode(w, v.sender);
  w.vec(v.authenticated_data);
  write_content_body(w, v);
}
void decode(Reader& r, FramedContent& v) {
  v.group_id = r.vec_bytes();
  v.epoch = r.u64();
  decode(r, v.sender);
  v.authenticated_data = r.vec_bytes();
  uint8_t type = r.u8();
  v.content_type = ContentType(type);
  switch (v.content_type) {
    case ContentType::kApplication: v.application_data = r.vec_bytes(); break;
    case ContentType::kProposal: decode(r, v.proposal); break;
    case ContentType::kCommit: decode(r, v.commit); break;
    default: r.fail();
  }
}

// Only a commit has a confirmation tag, and these bytes don't say whether one follows. The content
// type is therefore passed in, and decoders must read the content before the auth data.
void encode(Writer& w, const FramedContentAuthData& v, ContentType type) {
  w.vec(v.signature);
  if (type == ContentType::kCommit) w.vec(v.confirmation_tag);
}
void decode(Reader& r, FramedContentAuthData& v, ContentType type) {
  v.signature = r.vec_bytes();
  if (type == ContentType::kCommit) v.confirmation_tag = r.vec_bytes();
}

void encode(Writer& w, const PublicMessage& v) {
  encode(w, v.content);
  encode(w, v.auth, v.content.content_type);
  // The membership tag is made with a key of the epoch, which a sender outside the group doesn't
  // have, so only member messages carry one.
  if (v.content.sender.type == SenderType::kMember) w.vec(v.membership_tag);
}
void decode(Reader& r, PublicMessage& v) {
  decode(r, v.content);
  decode(r, v.auth, v.content.content_type);
  if (v.content.sender.type == SenderType::kMember) v.membership_tag = r.vec_bytes();
}

// Group id, epoch and content type stay readable, since the receiver needs them to find the right
// keys. The sender is not among them: it is in the encrypted sender data.
void encode(Writer& w, const PrivateMessage& v) {
  w.vec(v.group_id);
  w.u64(v.epoch);
  w.u8(uint8_t(v.content_type));
  w.vec(v.authenticated_data);
  w.vec(v.encrypted_sender_data);
  w.vec(v.ciphertext);
}
void decode(Reader& r, PrivateMessage& v) {
  v.group_id = r.vec_bytes();
  v.epoch = r.u64();
  uint8_t type = r.u8();
  if (type < 1 || type > 3) r.fail();
  v.content_type = ContentType(type);
  v.authenticated_data = r.vec_bytes();
  v.encrypted_sender_data = r.vec_bytes();
  v.ciphertext = r.vec_bytes();
}

// These bytes feed the key schedule and message signatures, so members must produce them
// identically; a different field order would give different epoch secrets.
void encode(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.vec(v.group_id);
  w.u64(v.epoch);
  w.vec(v.tree_hash);
  w.vec(v.confirmed_transcript_hash);
  encode_extensions(w, v.extensions);
}
void decode(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.vec_bytes();
  v.epoch = r.u64();
  v.tree_hash = r.vec_bytes();
  v.confirmed_transcript_hash = r.vec_bytes();
  decode_extensions(r, v.extensions);
}

// The signer's index is inside the signed bytes, so changing it to name another leaf breaks the
// signature.
Bytes group_info_tbs(const GroupInfo& v) {
  Writer w;
  encode(w, v.group_context);
  encode_extensions(w, v.extensions);
  w.vec(v.confirmation_tag);
  w.u32(v.signer);
  return w.take();
}

void encode(Writer& w, const GroupInfo& v) {
  w.raw(group_info_tbs(v));
  w.vec(v.signature);
}
void decode(Reader& r, GroupInfo& v) {
  decode(r, v.group_context);
  decode_extensions(r, v.extensions);
  v.confirmation_tag = r.vec_bytes();
  v.signer = r.u32();
  v.signature = r.vec_bytes();
}

void encode(Writer& w, const GroupSecrets& v) {
  w.vec(v.joiner_secret);
  w.u8(v.path_secret ? 1 : 0);
  if (v.path_secret) w.vec(*v.path_secret);
  write_list(w, v.psks);
}
void decode(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.vec_bytes();
  if (read_optional(r)) v.path_secret = r.vec_bytes();
  read_list(r, v.psks);
}

// `new_member` is the reference of the key package used for the add, by which a joiner finds its
// own entry in the Welcome.
void encode(Writer& w, const EncryptedGroupSecrets& v) {
  w.vec(v.new_member);
  encode(w, v.encrypted_group_secrets);
}
void decode(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.vec_bytes();
  decode(r, v.encrypted_group_secrets);
}

void encode(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  write_list(w, v.secrets);
  w.vec(v.encrypted_group_info);
}
void decode(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  read_list(r, v.secrets);
  v.encrypted_group_info = r.vec_bytes();
}

// The body is written by the variant's current alternative and the format from its own field, so
// whoever builds a message must set both to match. Decoding does this itself, by emplacing the
// type that the format names.
void encode(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  w.u16(uint16_t(v.wire_format));
  std::visit([&](const auto& body) { encode(w, body); }, v.body);
}
void decode(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  uint16_t wf = r.u16();
  v.wire_format = WireFormat(wf);
  switch (v.wire_format) {
    case WireFormat::kPublic: decode(r, v.body.emplace<PublicMessage>()); break;
    case WireFormat::kPrivate: decode(r, v.body.emplace<PrivateMessage>()); break;
    case WireFormat::kWelcome: decode(r, v.body.emplace<Welcome>()); break;
    case WireFormat::kGroupInfo: decode(r, v.body.emplace<GroupInfo>()); break;
    case WireFormat::kKeyPackage: decode(r, v.body.emplace<KeyPackage>()); break;
    default: r.fail();
  }
}

void encode(Writer& w, const AuthenticatedContent& v) {
  w.u16(uint16_t(v.wire_format));
  encode(w, v.content);
  encode(w, v.auth, v.content.content_type);
}
void decode(Reader& r, AuthenticatedContent& v) {
  v.wire_format = WireFormat(r.u16());
  decode(r, v.content);
  decode(r, v.auth, v.content.content_type);
}

// The group context is appended for members and for a newcomer's own commit, but not for external
// senders or new-member proposals. With a null `context` it is left out for members too, so signer
// and verifier must pass the same one or the signature won't match. The wire format is included,
// so a signature made for a public message doesn't fit a private one.
Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, const GroupContext* context) {
  Writer w;
  w.u16(kVersion10);
  w.u16(uint16_t(wf));
  encode(w, content);
  if (context && (content.sender.type == SenderType::kMember ||
                  content.sender.type == SenderType::kNewMemberCommit)) {
    encode(w, *context);
  }
  return w.take();
}

// Returns the first match, or null if there is none. The pointer leads into `list` and is valid
// only while that list lives unchanged.
const Extension* find_extension(const Extensions& list, uint16_t type) {
  for (const auto& e : list)
    if (e.type == type) return &e;
  return nullptr;
}

}  // namespace korvel::mls
