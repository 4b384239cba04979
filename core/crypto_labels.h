// Purpose labels: the fixed ASCII texts given as HKDF "info" (and as associated data
// where a sealed form binds a label). Each label names one use, so a key derived for
// one purpose never serves another.
//
// Every device and every build must use the same bytes: a label that has been
// released is NEVER changed, or everything derived or sealed under it becomes
// unreadable. A new use gets a new label here; the form is "korvel/v1/<use>".
#pragma once

#include <string_view>

namespace korvel::labels {

// The key of a box text (store-and-forward boxes), derived from a contact secret.
inline constexpr std::string_view kBox = "korvel/v1/box";

// The PIN verifier: derived from the PIN key and stored as `pin_hash`, so a typed PIN
// can be checked without keeping the PIN key itself.
inline constexpr std::string_view kPinVerifier = "korvel/v1/pin-verifier";

// ---------------------------------------------------------------------------
// The vault (core/vault.h). Stored vaults open only with exactly these bytes.

// HKDF info: the key-encryption key, from the PIN key.
inline constexpr std::string_view kVaultKek = "korvel/v1/vault-kek";
// Associated data of the PIN copy of the master key (sealed under the key-encryption key).
inline constexpr std::string_view kVaultKeyWrap = "korvel/v1/vault-key-wrap";
// HKDF info: the device key, from this device's secret identity key (link.key).
inline constexpr std::string_view kVaultDevice = "korvel/v1/vault-device";
// Associated data of index.bin.
inline constexpr std::string_view kVaultIndex = "korvel/v1/vault-index";
// Associated data of the header of a record in docs.log.
inline constexpr std::string_view kVaultLog = "korvel/v1/vault-log";
// Associated data of a document file: this prefix followed directly by the document name
// (names never contain "/", so prefix and name cannot be confused).
inline constexpr std::string_view kVaultDocPrefix = "korvel/v1/vault-doc/";

// HKDF info: the key of the hashed names of site areas and their objects.
inline constexpr std::string_view kVaultSiteNames = "korvel/v1/vault-site-names";
// Prefix of the associated data of a site area's files (its index and its objects).
inline constexpr std::string_view kVaultSiteData = "korvel/v1/vault-site-data";

// ---------------------------------------------------------------------------
// The chunked encrypted file (core/file_seal.h). Associated data of a chunk: this
// prefix, the file id and "/", then the chunk number and the final flag.
inline constexpr std::string_view kFileChunkPrefix = "korvel/v1/famcloud-chunk/";
// HKDF info: the key of a family-Cloud object's sealed description, from the content key.
inline constexpr std::string_view kFamcloudMeta = "korvel/v1/famcloud-meta";

// ---------------------------------------------------------------------------
// HKDF info: the key that seals the notification store link_notify.json, from this
// device's secret identity key (link.key).
inline constexpr std::string_view kNotifyFile = "korvel/v1/link-notify";

// BLAKE3 input prefix of a group invitation token (with the group id and the code), the
// same on every device so any admin or moderator can check a join.
inline constexpr std::string_view kGroupInvite = "korvel/v1/group-invite";

}  // namespace korvel::labels
