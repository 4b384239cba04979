// Throughput of BLAKE3, of sealing over one large buffer and of sealing a file of that
// size into the chunked form, one figure a line as name=value (MB = 10^6 bytes). Run by
// hand: bench_crypto [MiB, default 1024] [folder for the two files, default /dev/shm when
// it exists, so that the figure is the job's own work and not the disk's].
//
// Beside our own seal and open, the same run measures the two raw ciphers on the same
// buffer into a ready output buffer: libsodium's XChaCha20-Poly1305 and OpenSSL's
// ChaCha20-Poly1305, the figures our sealing is held against; file_write_MBps is writing
// the plain bytes into a new file of the same folder, what the sealed file's writes cost
// alone.
#include <openssl/evp.h>
#include <sodium.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "base/blake3.h"
#include "bench/bench_util.h"
#include "core/crypto.h"
#include "core/file_seal.h"

namespace {

using korvel::bench::mb_per_s;

// One-shot ChaCha20-Poly1305 of OpenSSL; `out` holds the input size + 16 bytes.
bool openssl_chacha(korvel::ByteView in, korvel::KeyView key, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::uint8_t iv[12] = {1, 2, 3};
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv) == 1;
  int len = 0;
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; ok && at < in.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, in.size() - at);
    ok = EVP_EncryptUpdate(ctx, out + at, &len, in.data() + at, static_cast<int>(n)) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, out + in.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + in.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t size = mib * 1024 * 1024;
  // Large blocks from the heap rather than from mappings of their own, and no trimming:
  // freed memory stays mapped for the next block.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  Bytes buf(size);
  random_bytes(buf);
  const SecretKey key = SecretKey::random();
  std::uint8_t nonce[kNonceLen];
  random_bytes(nonce);

  Blake3Digest digest{};
  const double blake3 = mb_per_s(size, [&] { digest = blake3_hash(buf); });

  // The first seal writes into pages the kernel has to map first; that figure is printed
  // apart. The heap then keeps freed memory, so the raw ciphers and the timed seal and
  // open below all work on memory that is already mapped. At most three buffers of the
  // size are held at a time.
  Bytes blob;
  const double seal_fresh = mb_per_s(size, [&] { blob = xchacha_seal(key, buf); });
  Result<Bytes> opened = xchacha_open(key, blob);
  bool ok = opened && *opened == buf;
  opened = Bytes();
  blob = Bytes();

  double openssl = 0, sodium = 0;
  {
    Bytes raw(size + kTagLen);
    openssl = mb_per_s(size, [&] { ok = openssl_chacha(buf, key, raw.data()) && ok; });
    sodium = mb_per_s(size, [&] {
      unsigned long long len = 0;
      ok = crypto_aead_xchacha20poly1305_ietf_encrypt(raw.data(), &len, buf.data(), buf.size(), nullptr, 0,
                                                      nullptr, nonce, key.data()) == 0 && ok;
    });
  }

  const double seal = mb_per_s(size, [&] { blob = xchacha_seal(key, buf); });
  const double open = mb_per_s(size, [&] { opened = xchacha_open(key, blob); });
  if (!ok || !opened || *opened != buf) {
    std::fprintf(stderr, "seal or open failed\n");
    return 1;
  }
  blob = Bytes();
  opened = Bytes();

  malloc_trim(0);  // the freed buffers go back before the two files take memory of their own

  const std::filesystem::path folder = argc > 2                             ? std::filesystem::path(argv[2])
                                       : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                            : std::filesystem::temp_directory_path();
  const std::filesystem::path plain = folder / "bench_crypto.plain";
  const std::filesystem::path sealed = folder / "bench_crypto.sealed";
  std::FILE* f = std::fopen(plain.c_str(), "wb");
  const bool plain_ok = f && std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  if (f) std::fclose(f);
  if (!plain_ok) {
    std::fprintf(stderr, "cannot write %s\n", plain.c_str());
    return 1;
  }
  // Writing the plain bytes into a new file of the folder, a piece of a chunk at a time:
  // what the sealed copy costs to write alone, the bound of file sealing.
  const std::filesystem::path copy = folder / "bench_crypto.copy";
  bool copy_ok = false;
  const double file_write = mb_per_s(size, [&] {
    std::FILE* c = std::fopen(copy.c_str(), "wb");
    copy_ok = c && std::setvbuf(c, nullptr, _IONBF, 0) == 0;
    for (std::size_t at = 0; copy_ok && at < size; at += kFileChunkPlain) {
      const std::size_t n = std::min(kFileChunkPlain, size - at);
      copy_ok = std::fwrite(buf.data() + at, 1, n, c) == n;
    }
    if (c) copy_ok = std::fclose(c) == 0 && copy_ok;
  });
  std::filesystem::remove(copy);
  if (!copy_ok) {
    std::fprintf(stderr, "cannot write %s\n", copy.c_str());
    return 1;
  }
  Result<std::uint64_t> written;
  const double fileseal =
      mb_per_s(size, [&] { written = famcloud_seal_file({sealed, "bench", plain, key}); });
  std::filesystem::remove(plain);
  std::filesystem::remove(sealed);
  if (!written) {
    std::fprintf(stderr, "file sealing failed: %s\n", written.error().long_text().c_str());
    return 1;
  }

  std::printf("buffer_MiB=%zu\n", mib);
  std::printf("fileseal_folder=%s\n", folder.c_str());
  std::printf("blake3_MBps=%.0f\n", blake3);
  std::printf("seal_MBps=%.0f\n", seal);
  std::printf("open_MBps=%.0f\n", open);
  std::printf("seal_fresh_pages_MBps=%.0f\n", seal_fresh);
  std::printf("fileseal_MBps=%.0f\n", fileseal);
  std::printf("file_write_MBps=%.0f\n", file_write);
  std::printf("libsodium_xchacha_MBps=%.0f\n", sodium);
  std::printf("openssl_chacha_MBps=%.0f\n", openssl);
  std::printf("blake3_first_byte=%u\n", digest[0]);  // keeps the hash from being optimised away
  return 0;
}
