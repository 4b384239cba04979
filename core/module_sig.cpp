#include "core/module_sig.h"

#include <charconv>
#include <tuple>

#include <sodium.h>

#include "base/codec.h"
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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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

}  // namespace

Status decode(jrec::In in, Module& out) { return jrec::read_fields(in, "Module", out, module_fields()); }

std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode_space(text);
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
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
      if (!bytes || bytes->size() != 32) return std::nullopt;
      Ed25519Key key{};
      std::copy(bytes->begin(), bytes->end(), key.begin());
      return key;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

std::optional<Ed25519Key> update_public_key() { return update_key_from_text(kBuiltInKeyText); }

bool ed25519_verify(std::span<const std::uint8_t> key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

Result<Module> verify_module_signature(std::span<const std::uint8_t, 32> key, std::string_view module,
                                       std::string_view signature) {
  if (module.size() > kModuleMaxBytes) return fail(ErrorKind::kLimit, "модуль больше {} байт", kModuleMaxBytes);
  auto sig = hex_decode(trim_unicode_space(signature));
  if (!sig) return fail(ErrorKind::kInvalid, "подпись модуля: не hex");
  std::string message;
  message.reserve(kModuleLabel.size() + module.size());
  message.append(kModuleLabel).append(module);
  if (!ed25519_verify(key, message, *sig)) return fail(ErrorKind::kCrypto, "подпись модуля не сходится");
  auto read = jrec::from_text<Module>(module);
  if (!read) return fail(read.error().wrap("модуль"));
  bool ok = module_name_ok(read->name) && parse_version(read->version) && !read->files.empty();
  for (const auto& [name, content] : read->files) ok = ok && module_name_ok(name);
  if (!ok) return fail(ErrorKind::kInvalid, "модуль записан неверно");
  return std::move(*read);
}

}  // namespace korvel
