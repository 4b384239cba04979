// Signing, tagging and encrypting group messages: PublicMessage (signature plus
// membership tag) and PrivateMessage (signature inside, content and sender data
// encrypted with the secret tree's keys).
#pragma once

#include <functional>

#include "platform/mls/messages.h"
#include "platform/mls/secret_tree.h"
#include "platform/mls/suite.h"

namespace korvel::mls {

// Signs `content` as sent in wire format `wf` under `context`.
Result<Bytes> sign_content(WireFormat wf, const FramedContent& content, const GroupContext& context,
                           ByteView signature_priv);
bool verify_content(const AuthenticatedContent& ac, const GroupContext& context, ByteView signature_pub);

// A PublicMessage of a member for a proposal or commit (an application message is
// refused); `auth` carries the signature and, for a commit, the confirmation tag.
Result<PublicMessage> make_public(const FramedContent& content, const FramedContentAuthData& auth,
                                  const GroupContext& context, ByteView membership_key);
// Checks the group, epoch, content type and membership tag; the signature is the caller's.
Result<AuthenticatedContent> open_public(const PublicMessage& msg, const GroupContext& context,
                                         ByteView membership_key);

// Encrypts content sent by a member; `padding` zero bytes follow the content.
Result<PrivateMessage> make_private(const AuthenticatedContent& ac, SecretTree& keys,
                                    ByteView sender_data_secret, size_t padding, Random& random);
// Decrypts a private message of the current epoch; the signature is the caller's.
// Any padding of zero bytes is accepted.
struct OpenedPrivate {
  AuthenticatedContent content;
  uint32_t generation = 0;
};
Result<OpenedPrivate> open_private(const PrivateMessage& msg, SecretTree& keys, ByteView sender_data_secret);

}  // namespace korvel::mls
