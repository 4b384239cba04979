// BLAKE3 hashing: one-shot, keyed and key-derivation modes, a streaming hasher with
// output of any length, and the digest of a whole file.
//
// All functions are stateless and thread-safe; a Hasher is a plain value that one
// thread uses at a time. Digests are written as lowercase hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <blake3.h>

#include "base/error.h"

namespace korvel {

inline constexpr std::size_t kBlake3Len = BLAKE3_OUT_LEN;  // default digest and key size
using Blake3Digest = std::array<std::uint8_t, kBlake3Len>;
using Blake3Key = std::span<const std::uint8_t, BLAKE3_KEY_LEN>;

class Blake3Hasher {
 public:
  // The plain (unkeyed) hash.
  Blake3Hasher();
  // The keyed hash (a MAC or PRF) under a 32-byte key.
  static Blake3Hasher keyed(Blake3Key key);
  // The key-derivation mode: `context` is a fixed, application-chosen text; the input
  // given to update() is the key material.
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher& update(std::span<const std::uint8_t> data);
  Blake3Hasher& update(std::string_view data);

  // The first 32 bytes of the output; the hasher stays usable (more input may follow).
  Blake3Digest finalize() const;
  // Fills `out` with the output stream from byte `seek` on (extendable output).
  void finalize(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;
  std::vector<std::uint8_t> finalize(std::size_t out_len) const;

  // Back to the state right after construction, keeping the mode and key.
  void reset();

 private:
  blake3_hasher state_;
};

// One-shot forms.
Blake3Digest blake3_hash(std::span<const std::uint8_t> data);
Blake3Digest blake3_hash(std::string_view data);
std::vector<std::uint8_t> blake3_hash(std::span<const std::uint8_t> data, std::size_t out_len);
Blake3Digest blake3_keyed_hash(Blake3Key key, std::span<const std::uint8_t> data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

// 64 lowercase hexadecimal characters of the plain hash of `data` (any digest or
// output as text: hex_encode in core/base/codec.h).
std::string blake3_hex(std::string_view data);

// The plain hash of a file's whole content, read in pieces of 256 KiB; an interrupted
// read is repeated. Fails with an I/O error (with errno) when the file cannot be
// opened or read.
Result<Blake3Digest> blake3_file(const std::filesystem::path& path);
Result<std::string> blake3_file_hex(const std::filesystem::path& path);

}  // namespace korvel
