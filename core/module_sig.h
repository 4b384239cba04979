// Signed modules and the update signer's key: the checks that decide whether a bundle
// downloaded or pushed by a peer may be used at all. Nothing here touches files, the
// network or a clock; every function is pure and may run on any thread.
//
// Update key text: compiled into the program from a build input (core/update_key.pub;
// a test build uses the test signer's key instead). Lines are split at line feeds and
// trimmed of Unicode white space; blank lines and lines beginning with "#" are skipped;
// the first other line is the key, 64 hexadecimal digits of an Ed25519 public key.
// Lines after it are never read. Without a usable key line the build has no key.
//
// Module file: UTF-8 JSON {"name": text, "version": text, "files": {file name: content}}
// read through the strict record reader (unknown keys skipped, a key given twice in the
// record refused, a file name given twice keeps its last content).
//
// Signature file: the 64-byte Ed25519 signature as 128 hexadecimal digits in either
// case; white space around them (a final line break included) is ignored.
//
// Signed message: kModuleLabel followed by the module file's bytes exactly as stored.
// Nothing is normalised, so any changed byte breaks the signature.
//
// Version text: after trimming, three dot-separated unsigned decimal numbers that fit
// in 64 bits (one leading "+" each tolerated); ordered numerically part by part.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// Purpose text in front of a module's bytes when it is signed (17 bytes). Shared with
// the release tooling; never changed.
inline constexpr std::string_view kModuleLabel = "korvel-module-v1\n";
// Purpose text in front of an update manifest's bytes when it is signed (17 bytes).
inline constexpr std::string_view kManifestLabel = "korvel-update-v1\n";

// The largest module file that is looked at.
inline constexpr std::size_t kModuleMaxBytes = 2'097'152;

using Ed25519Key = std::array<std::uint8_t, 32>;

// A version text read by the version rule.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The version rule: three numbers, or none when `text` does not follow it.
std::optional<Version> parse_version(std::string_view text);

// The key of a key text in the form above, or none.
std::optional<Ed25519Key> update_key_from_text(std::string_view text);
// The key of this build's key text, or none (self-update off, no module trusted). A test
// build (KORVEL_TEST_UPDATE) reads the key text file named by KORVEL_TEST_UPDATE_KEY
// instead when that variable is set.
std::optional<Ed25519Key> update_public_key();

// Ed25519 (RFC 8032) check of `signature` over `message`; false for a key that is not
// 32 bytes or not a valid point, or a signature that is not 64 bytes.
bool ed25519_verify(std::span<const std::uint8_t> key, std::string_view message,
                    std::span<const std::uint8_t> signature);

// A checked module.
struct Module {
  std::string name;
  std::string version;
  std::map<std::string, std::string> files;  // file name → whole content
};

// The module in `module` (the file's bytes) once its size, then its signature
// (`signature`, the signature file's text), then its content have passed. Errors carry
// the user's text: «модуль больше 2097152 байт» (kLimit), «подпись модуля: не hex»
// (kInvalid), «подпись модуля не сходится» (kCrypto), «модуль» over the reader's error
// (kParse), «модуль записан неверно» (kInvalid). Nothing of the content is read before
// its signature holds.
Result<Module> verify_module_signature(std::span<const std::uint8_t, 32> key, std::string_view module,
                                       std::string_view signature);

// One downloadable file of a release.
struct FileRef {
  std::string path;     // on the update server, beginning with "/update/"
  std::uint64_t size = 0;
  std::string blake3;   // 64 hexadecimal digits, exactly as the manifest writes them
  std::string version;  // empty: the manifest's own version applies
};

// A checked update manifest ("manifest.json").
struct Manifest {
  std::uint32_t v = 0;
  std::string version;
  std::string date;
  std::string notes;
  std::map<std::string, FileRef> files;  // artefact name → file
};

// The largest artefact a manifest may list.
inline constexpr std::uint64_t kArtefactMaxBytes = 1'073'741'824;

// The manifest in `manifest` once its signature (`signature`, the signature file's text)
// holds over kManifestLabel and the bytes as fetched, then its content. Errors:
// «подпись манифеста: не hex», «подпись манифеста не сходится» (kCrypto), «манифест» over
// the reader's error, «манифест v2 не поддерживается», «версия «1.0» не x.y.z»,
// «манифест: файл «name» записан неверно».
Result<Manifest> verify_manifest_signature(std::span<const std::uint8_t, 32> key, std::string_view manifest,
                                           std::string_view signature);

// The key of this build's artefact in a manifest's "files": "veko-linux-x86_64", or
// "veko-server-linux-x86_64" for the tray server run headless.
std::string artefact_name(bool headless);

}  // namespace korvel
