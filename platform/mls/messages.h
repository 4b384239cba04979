// The structures of the group key agreement (protocol version 1.0) and their binary
// form, for any cipher suite: keys, hashes and signatures are opaque vectors here.
//
// `encode` writes a structure; `decode` reads one from a Reader and leaves a fault in
// it on bad input (unknown selector, short input, a vector's contents not used up,
// an optional marker other than 0 or 1). `decode_exact` refuses trailing bytes.
// Decoding allocates only for bytes actually present; ratchet trees are capped at
// kMaxLeaves leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/mls/tls_codec.h"

namespace korvel::mls {

inline constexpr uint16_t kVersion10 = 1;
inline constexpr uint32_t kMaxLeaves = 4096;

enum class WireFormat : uint16_t { kPublic = 1, kPrivate = 2, kWelcome = 3, kGroupInfo = 4, kKeyPackage = 5 };
enum class ContentType : uint8_t { kApplication = 1, kProposal = 2, kCommit = 3 };
enum class SenderType : uint8_t { kMember = 1, kExternal = 2, kNewMemberProposal = 3, kNewMemberCommit = 4 };
enum class ProposalType : uint16_t {
  kAdd = 1, kUpdate = 2, kRemove = 3, kPsk = 4, kReinit = 5, kExternalInit = 6, kGroupContextExtensions = 7,
};
enum class LeafNodeSource : uint8_t { kKeyPackage = 1, kUpdate = 2, kCommit = 3 };
enum class PskType : uint8_t { kExternal = 1, kResumption = 2 };

inline constexpr uint16_t kExtApplicationId = 1;
inline constexpr uint16_t kExtRatchetTree = 2;
inline constexpr uint16_t kExtRequiredCapabilities = 3;
inline constexpr uint16_t kExtExternalPub = 4;
inline constexpr uint16_t kExtExternalSenders = 5;
inline constexpr uint16_t kCredentialBasic = 1;
inline constexpr uint16_t kCredentialX509 = 2;

struct Extension {
  uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};
using Extensions = std::vector<Extension>;

struct Capabilities {
  std::vector<uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Credential {
  uint16_t type = kCredentialBasic;
  Bytes identity;                  // basic
  std::vector<Bytes> certificates;  // x509
  bool operator==(const Credential&) const = default;
};

struct Lifetime {
  uint64_t not_before = 0, not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::kKeyPackage;
  Lifetime lifetime;   // key_package source
  Bytes parent_hash;   // commit source
  Extensions extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

struct KeyPackage {
  uint16_t version = kVersion10;
  uint16_t cipher_suite = 0;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

using Node = std::variant<LeafNode, ParentNode>;
using TreeNodes = std::vector<std::optional<Node>>;

struct HpkeCiphertext {
  Bytes kem_output, ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

struct PreSharedKeyId {
  PskType type = PskType::kExternal;
  Bytes psk_id;         // external
  uint8_t usage = 0;    // resumption
  Bytes psk_group_id;   // resumption
  uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyId&) const = default;
};

struct ReInit {
  Bytes group_id;
  uint16_t version = kVersion10;
  uint16_t cipher_suite = 0;
  Extensions extensions;
  bool operator==(const ReInit&) const = default;
};

// One proposal; only the member of its type is meaningful.
struct Proposal {
  ProposalType type = ProposalType::kAdd;
  KeyPackage add;
  LeafNode update;
  uint32_t remove = 0;
  PreSharedKeyId psk;
  ReInit reinit;
  Bytes kem_output;         // external init
  Extensions extensions;    // group context extensions
  bool operator==(const Proposal&) const = default;
};

struct ProposalOrRef {
  bool by_reference = false;
  Proposal proposal;
  Bytes reference;
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

struct Sender {
  SenderType type = SenderType::kMember;
  uint32_t index = 0;  // leaf index of a member, sender index of an external sender
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  ContentType content_type = ContentType::kApplication;
  Bytes application_data;
  Proposal proposal;
  Commit commit;
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  bool operator==(const FramedContentAuthData&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::kApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

struct GroupContext {
  uint16_t version = kVersion10;
  uint16_t cipher_suite = 0;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  bool operator==(const GroupContext&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;
};

struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};

struct MlsMessage {
  uint16_t version = kVersion10;
  WireFormat wire_format = WireFormat::kPrivate;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  bool operator==(const MlsMessage&) const = default;
};

// The content with its authentication, as signed and hashed into the transcript.
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::kPrivate;
  FramedContent content;
  FramedContentAuthData auth;
  bool operator==(const AuthenticatedContent&) const = default;
};

#define KORVEL_MLS_CODEC(T)        \
  void encode(Writer& w, const T& v); \
  void decode(Reader& r, T& v);
KORVEL_MLS_CODEC(Extension)
KORVEL_MLS_CODEC(Capabilities)
KORVEL_MLS_CODEC(Credential)
KORVEL_MLS_CODEC(LeafNode)
KORVEL_MLS_CODEC(KeyPackage)
KORVEL_MLS_CODEC(ParentNode)
KORVEL_MLS_CODEC(Node)
KORVEL_MLS_CODEC(HpkeCiphertext)
KORVEL_MLS_CODEC(UpdatePathNode)
KORVEL_MLS_CODEC(UpdatePath)
KORVEL_MLS_CODEC(PreSharedKeyId)
KORVEL_MLS_CODEC(ReInit)
KORVEL_MLS_CODEC(Proposal)
KORVEL_MLS_CODEC(ProposalOrRef)
KORVEL_MLS_CODEC(Commit)
KORVEL_MLS_CODEC(Sender)
KORVEL_MLS_CODEC(FramedContent)
KORVEL_MLS_CODEC(PublicMessage)
KORVEL_MLS_CODEC(PrivateMessage)
KORVEL_MLS_CODEC(GroupContext)
KORVEL_MLS_CODEC(GroupInfo)
KORVEL_MLS_CODEC(GroupSecrets)
KORVEL_MLS_CODEC(EncryptedGroupSecrets)
KORVEL_MLS_CODEC(Welcome)
KORVEL_MLS_CODEC(MlsMessage)
KORVEL_MLS_CODEC(AuthenticatedContent)
KORVEL_MLS_CODEC(TreeNodes)
#undef KORVEL_MLS_CODEC

// The signature's content decides the rest of FramedContentAuthData, so it is read
// with the content type given.
void encode(Writer& w, const FramedContentAuthData& v, ContentType type);
void decode(Reader& r, FramedContentAuthData& v, ContentType type);
void encode_extensions(Writer& w, const Extensions& v);
void decode_extensions(Reader& r, Extensions& v);

template <typename T>
Bytes encode(const T& v) {
  Writer w;
  encode(w, v);
  return w.take();
}

// Decodes one whole T from `b`; trailing bytes are refused.
template <typename T>
Result<T> decode_exact(ByteView b, std::string_view what) {
  Reader r(b);
  T v{};
  decode(r, v);
  if (!r.done()) return fail(decode_error(what));
  return v;
}

// The signed forms.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index);
Bytes key_package_tbs(const KeyPackage& kp);
Bytes group_info_tbs(const GroupInfo& gi);
// FramedContentTBS: the context is included for member and new-member-commit senders.
Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, const GroupContext* context);

// The extension of `type` in the list, or null.
const Extension* find_extension(const Extensions& list, uint16_t type);

}  // namespace korvel::mls
