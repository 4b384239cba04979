/*
 * Decides whether a signed module or update manifest is accepted, and finds the key to check it
 * against. Both verify functions take the same path: decode the hex signature, check it over a
 * label plus the raw bytes, and only then parse the JSON and test its fields. The signature step
 * therefore has to stay ahead of the parser. The only state consulted from outside the arguments
 * is the built-in key text or, in a test build, an environment variable and the file it names.
 */
#include "core/module_sig.h"

#include <charconv>
#include <cstdlib>
#include <tuple>

#include <sodium.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/record_fields.h"
#include "base/utf8.h"

namespace korvel {

namespace {

constexpr std::string_view kBuiltInKeyText =
#include "core/update_key.inc"
    ;

constexpr auto module_fields() {
  return std::tuple{jrec::field("name", &Module::name, jrec::Presence::kRequired),
                    jrec::field("version", &Module::version, jrec::Presence::kRequired),
                    jrec::field("files", &Module::files, jrec::Presence::kRequired)};
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // from_chars takes no plus sign, so one is removed here; in "++1" the second fails the digit
  // test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With only digits left, the failure to expect here is overflow: 18446744073709551615 is read,
  // one more is out of range.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Names of modules and of their files: 1 to 64 bytes of a-z, 0-9, ".", "_", "-", not
// beginning with a dot, so a name is always one plain path component.
bool module_name_ok(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '.') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

constexpr auto file_ref_fields() {
  return std::tuple{jrec::field("path", &FileRef::path, jrec::Presence::kRequired),
                    jrec::field("size", &FileRef::size, jrec::Presence::kRequired),
                    jrec::field("blake3", &FileRef::blake3, jrec::Presence::kRequired),
                    jrec::field("version", &FileRef::version)};
}

constexpr auto manifest_fields() {
  return std::tuple{jrec::field("v", &Manifest::v, jrec::Presence::kRequired),
                    jrec::field("version", &Manifest::version, jrec::Presence::kRequired),
                    jrec::field("date", &Manifest::date), jrec::field("notes", &Manifest::notes),
                    jrec::field("files", &Manifest::files, jrec::Presence::kRequired)};
}

// The manifest's one rule for a server path: under "/update/", one plain request target
// that cannot climb out of it or carry a query or fragment.
bool file_path_ok(std::string_view p) {
  // The ".." test matches anywhere, not just whole path components, so "/update/a..b" is refused
  // too.
  return p.size() >= 8 && p.starts_with("/update/") && p.find("..") == std::string_view::npos &&
         p.find("//") == std::string_view::npos && p.find_first_of("#?\\") == std::string_view::npos;
}

bool file_ref_ok(const FileRef& f) {
  // hex_decode tests the digits and the length test fixes their number: 64 digits are a 32-byte
  // hash. Both ends of the size range, 1 and kArtefactMaxBytes, are accepted.
  return file_path_ok(f.path) && f.blake3.size() == 64 && hex_decode(f.blake3).has_value() &&
         (f.version.empty() || parse_version(f.version)) && f.size >= 1 && f.size <= kArtefactMaxBytes;
}

// The signature text as bytes, or none when it is not hexadecimal.
std::optional<Bytes> signature_bytes(std::string_view text) {
  auto sig = hex_decode(trim_unicode_space(text));
  if (!sig) return std::nullopt;
  return std::move(*sig);
}

bool label_verify(std::span<const std::uint8_t> key, std::string_view label, std::string_view bytes,
                  std::span<const std::uint8_t> sig) {
  // The label ties a signature to one purpose. The module and manifest labels differ, so a
  // signature made for one kind of file does not verify as the other, even under the same key.
  std::string message;
  message.reserve(label.size() + bytes.size());
  message.append(label).append(bytes);
  return ed25519_verify(key, message, sig);
}

}  // namespace

Status decode(jrec::In in, FileRef& out) { return jrec::read_fields(in, "FileRef", out, file_ref_fields()); }
Status decode(jrec::In in, Manifest& out) { return jrec::read_fields(in, "Manifest", out, manifest_fields()); }

Result<Manifest> verify_manifest_signature(std::span<const std::uint8_t, 32> key, std::string_view manifest,
                                           std::string_view signature) {
  auto sig = signature_bytes(signature);
  if (!sig) return fail(ErrorKind::kInvalid, "подпись манифеста: не hex");
  if (!label_verify(key, kManifestLabel, manifest, *sig)) return fail(ErrorKind::kCrypto, "подпись манифеста не сходится");
  auto read = jrec::from_text<Manifest>(manifest);
  if (!read) return fail(read.error().wrap("манифест"));
  // This runs after the whole record is read, so a manifest with another v that also lacks a
  // required field reports the reader's error instead.
  if (read->v != 1) return fail(ErrorKind::kUnsupported, "манифест v{} не поддерживается", read->v);
  if (!parse_version(read->version)) return fail(ErrorKind::kInvalid, "версия «{}» не x.y.z", read->version);
  for (const auto& [name, file] : read->files) {
    // One bad entry refuses the whole manifest, including the entries that are well formed.
    if (!file_ref_ok(file)) return fail(ErrorKind::kInvalid, "манифест: файл «{}» записан неверно", name);
  }
  return std::move(*read);
}

std::string artefact_name(bool headless) {
  return std::string(headless ? "veko-server" : "veko") + "-linux-x86_64";
}

Status decode(jrec::In in, Module& out) { return jrec::read_fields(in, "Module", out, module_fields()); }

std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode_space(text);
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    // For the last part dot is npos, so substr takes all the remaining text.
    auto v = parse_u64(text.substr(0, dot));
    if (!v) return std::nullopt;
    parts[i] = *v;
    if (!last) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<Ed25519Key> update_key_from_text(std::string_view text) {
  while (true) {
    auto nl = text.find('\n');
    auto line = trim_unicode_space(text.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      auto bytes = hex_decode(line);
      // A malformed key line ends the search with no key; later lines are not tried.
      if (!bytes || bytes->size() != 32) return std::nullopt;
      Ed25519Key key{};
      std::copy(bytes->begin(), bytes->end(), key.begin());
      return key;
    }
    // The last line has no line feed after it. Without this exit nl + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

std::optional<Ed25519Key> update_public_key() {
#ifdef KORVEL_TEST_UPDATE
  if (const char* file = std::getenv("KORVEL_TEST_UPDATE_KEY"); file && *file) {
    auto text = read_file(file, 65536);
    // Once the variable names a file, a failed read or a text without a key gives none; there is
    // no fallback to the built-in key.
    return text ? update_key_from_text(*text) : std::nullopt;
  }
#endif
  return update_key_from_text(kBuiltInKeyText);
}

bool ed25519_verify(std::span<const std::uint8_t> key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  // libsodium receives the key and signature as bare pointers without lengths, so wrong sizes must
  // be stopped here or it would read past their ends.
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  // sodium_init may be called repeatedly: it returns 1 when already initialised, and only a
  // negative result is a failure.
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

Result<Module> verify_module_signature(std::span<const std::uint8_t, 32> key, std::string_view module,
                                       std::string_view signature) {
  // The size is tested first, so an oversized module costs neither a copy nor a signature check.
  // Exactly kModuleMaxBytes still passes.
  if (module.size() > kModuleMaxBytes) return fail(ErrorKind::kLimit, "модуль больше {} байт", kModuleMaxBytes);
  auto sig = signature_bytes(signature);
  if (!sig) return fail(ErrorKind::kInvalid, "подпись модуля: не hex");
  if (!label_verify(key, kModuleLabel, module, *sig)) return fail(ErrorKind::kCrypto, "подпись модуля не сходится");
  auto read = jrec::from_text<Module>(module);
  if (!read) return fail(read.error().wrap("модуль"));
  // A module without files is refused. The version is only tested here; the returned module keeps
  // its text as written.
  bool ok = module_name_ok(read->name) && parse_version(read->version) && !read->files.empty();
  for (const auto& [name, content] : read->files) ok = ok && module_name_ok(name);
  if (!ok) return fail(ErrorKind::kInvalid, "модуль записан неверно");
  return std::move(*read);
}

}  // namespace korvel
