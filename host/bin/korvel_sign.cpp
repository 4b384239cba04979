// korvel-sign: the release signer's tool. Makes the signer's key pair and signs update
// manifests and modules with the same purpose labels the programs check.
//
//   korvel-sign keygen SECRET PUBLIC     a new key pair: SECRET gets the 32-byte seed as
//                                        64 hex digits (mode 0600, never replaced),
//                                        PUBLIC the key text the build reads
//   korvel-sign manifest SECRET FILE     writes FILE.sig over the manifest label + FILE
//   korvel-sign module SECRET FILE       writes FILE.sig over the module label + FILE
//
// Exit codes: 0 done, 1 failure, 2 wrong command line.
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "core/module_sig.h"

namespace {

using namespace korvel;
namespace fs = std::filesystem;

int usage() {
  std::fputs("использование: korvel-sign keygen SECRET PUBLIC | manifest SECRET FILE | module SECRET FILE\n", stderr);
  return 2;
}

int failed(const std::string& text) {
  std::fputs(("korvel-sign: " + text + "\n").c_str(), stderr);
  return 1;
}

int keygen(const fs::path& secret, const fs::path& pub) {
  std::error_code ec;
  if (fs::exists(secret, ec)) return failed(fmt::format("{} уже есть — ключ не заменяю", path_to_text(secret)));
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  std::string seed_hex = hex_encode(std::span<const uint8_t>(seed, sizeof seed)) + "\n";
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  if (auto st = write_secret_file(secret, seed_hex); !st) return failed(fmt::format("{:#}", st.error()));
  sodium_memzero(seed_hex.data(), seed_hex.size());
  std::string text = "# Update signer's Ed25519 public key (korvel-sign keygen). The line below is the key;\n"
                     "# its secret half stays with whoever signs releases.\n" +
                     hex_encode(std::span<const uint8_t>(pk, sizeof pk)) + "\n";
  if (auto st = write_file_atomic(pub, text, 0644); !st) return failed(fmt::format("{:#}", st.error()));
  return 0;
}

int sign(std::string_view label, const fs::path& secret, const fs::path& file) {
  auto seed_text = read_file(secret, 4096);
  if (!seed_text) return failed(fmt::format("{:#}", seed_text.error()));
  auto seed = hex_decode(trim_unicode_space(*seed_text));
  sodium_memzero(seed_text->data(), seed_text->size());
  if (!seed || seed->size() != crypto_sign_SEEDBYTES)
    return failed(fmt::format("{}: не 64 шестнадцатеричные цифры ключа", path_to_text(secret)));
  auto body = read_file(file);
  if (!body) return failed(fmt::format("{:#}", body.error()));
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_seed_keypair(pk, sk, seed->data());
  sodium_memzero(seed->data(), seed->size());
  std::string message;
  message.reserve(label.size() + body->size());
  message.append(label).append(*body);
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  fs::path out = file;
  out += ".sig";
  std::string text = hex_encode(std::span<const uint8_t>(sig, sizeof sig)) + "\n";
  if (auto st = write_file_atomic(out, text, 0644); !st) return failed(fmt::format("{:#}", st.error()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  if (sodium_init() < 0) return failed("libsodium не запустился");
  std::string_view cmd = argv[1];
  if (cmd == "keygen") return keygen(argv[2], argv[3]);
  if (cmd == "manifest") return sign(kManifestLabel, argv[2], argv[3]);
  if (cmd == "module") return sign(kModuleLabel, argv[2], argv[3]);
  return usage();
}
