// The secrets of one epoch, derived from the previous init secret, the commit
// secret, the PSK secret and the new group context; the transcript hashes; the
// Welcome's key; the exporter.
#pragma once

#include <utility>
#include <vector>

#include "platform/mls/messages.h"
#include "platform/mls/suite.h"

namespace korvel::mls {

struct EpochSecrets {
  Bytes joiner_secret, welcome_secret, epoch_secret;
  Bytes sender_data_secret, encryption_secret, exporter_secret, epoch_authenticator, external_secret,
      confirmation_key, membership_key, resumption_psk, init_secret;
  void wipe_all();
};

// `psk_secret` empty means no PSKs (the zero vector).
EpochSecrets key_schedule(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                          ByteView group_context);
EpochSecrets key_schedule_from_joiner(ByteView joiner_secret, ByteView psk_secret, ByteView group_context);
Bytes welcome_secret(ByteView joiner_secret, ByteView psk_secret);
// The AEAD key and nonce of a Welcome's group info.
std::pair<Bytes, Bytes> welcome_key_nonce(ByteView welcome_secret);
Bytes exporter(ByteView exporter_secret, std::string_view label, ByteView context, size_t length);

struct PskInput {
  PreSharedKeyId id;
  Bytes psk;
};
Bytes psk_secret(const std::vector<PskInput>& psks);

Bytes confirmed_transcript_hash(ByteView interim_before, WireFormat wf, const FramedContent& content,
                                ByteView signature);
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

}  // namespace korvel::mls
