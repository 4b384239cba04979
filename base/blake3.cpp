/*
 * Wraps the BLAKE3 C library's hasher state in a value type: a constructor or factory picks the
 * mode, update() feeds input, and finalize() reads output without changing the state. The one-shot
 * functions run that same chain on a temporary hasher, and the file forms stop at the first read
 * error through TRY.
 */
#include "base/blake3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/codec.h"
#include "base/hashed_writer.h"
#include "base/utf8.h"

namespace korvel {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

Blake3Hasher Blake3Hasher::keyed(Blake3Key key) {
  // The default constructor has already set up the plain mode; the keyed init below overwrites
  // that state completely.
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.state_, key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h;
  // The raw variant takes a length, so the context need not end in a NUL, which a string_view does
  // not promise.
  blake3_hasher_init_derive_key_raw(&h.state_, context.data(), context.size());
  return h;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view data) {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

// Output is one long stream: 32 bytes at seek 0 followed by 32 bytes at seek 32 equal a single
// 64-byte request.
void Blake3Hasher::finalize(std::span<std::uint8_t> out, std::uint64_t seek) const {
  blake3_hasher_finalize_seek(&state_, seek, out.data(), out.size());
}

std::vector<std::uint8_t> Blake3Hasher::finalize(std::size_t out_len) const {
  std::vector<std::uint8_t> out(out_len);
  // Picks the span overload with seek 0, so an `out_len` of 16 gives the first half of the default
  // digest, and 0 gives an empty vector.
  finalize(out);
  return out;
}

void Blake3Hasher::reset() { blake3_hasher_reset(&state_); }

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) { return Blake3Hasher().update(data).finalize(); }

Blake3Digest blake3_hash(std::string_view data) { return Blake3Hasher().update(data).finalize(); }

std::vector<std::uint8_t> blake3_hash(std::span<const std::uint8_t> data, std::size_t out_len) {
  return Blake3Hasher().update(data).finalize(out_len);
}

Blake3Digest blake3_keyed_hash(Blake3Key key, std::span<const std::uint8_t> data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

std::string blake3_hex(std::string_view data) { return hex_encode(blake3_hash(data)); }

Result<Blake3Digest> blake3_file(const std::filesystem::path& path) {
  Blake3Hasher hasher;
  TRY(blake3_file_into(hasher, path));
  return hasher.finalize();
}

Result<std::string> blake3_file_hex(const std::filesystem::path& path) {
  const Blake3Digest digest = TRY(blake3_file(path));
  return hex_encode(digest);
}

}  // namespace korvel
