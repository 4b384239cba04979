// Throughput of putting a file into the vault and of reading it out again, one figure a
// line as name=value (MB = 10^6 bytes). Run by hand: bench_vault [MiB, default 1024]
// [folder for the files, default /dev/shm when it exists, so that the figures are the
// vault's own work and not the disk's].
//
// Beside them, the same run measures libsodium's XChaCha20-Poly1305 over the same bytes
// in memory into a ready output buffer: the figure the vault's sealing is held against.
#include <sodium.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "base/utf8.h"
#include "bench/bench_util.h"
#include "core/crypto.h"
#include "core/vault.h"
#include "core/vault_content.h"

namespace {

using korvel::bench::mb_per_s;

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  namespace fs = std::filesystem;
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t size = mib * 1024 * 1024;
  const fs::path base = argc > 2                          ? fs::path(argv[2])
                        : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
  const fs::path folder = base / ("bench_vault." + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  } cleanup{folder};

  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  if (sodium_init() < 0) return 1;

  // The raw cipher on the bytes the file will hold, into memory that is already mapped.
  double raw = 0;
  const fs::path plain = folder / "plain.bin";
  {
    Bytes buf(size);
    random_bytes(buf);
    Bytes out(size + kTagLen);
    std::uint8_t nonce[kNonceLen];
    random_bytes(nonce);
    const SecretKey key = SecretKey::random();
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, buf.data(), buf.size(), nullptr, 0, nullptr, nonce,
                                               key.data());  // maps the output pages
    raw = mb_per_s(size, [&] {
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, buf.data(), buf.size(), nullptr, 0, nullptr, nonce,
                                                 key.data());
    });
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    const bool ok = f && std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    if (f) std::fclose(f);
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", plain.c_str());
      return 1;
    }
  }
  malloc_trim(0);

  auto vault = vault_new(folder / "data");
  vault_device_key_init(*vault, SecretKey::random().view());
  if (Status s = vault_create_device_only(*vault); !s) {
    std::fprintf(stderr, "no vault: %s\n", s.error().long_text().c_str());
    return 1;
  }
  Result<Entry> entry;
  const double import = mb_per_s(size, [&] { entry = vault_file_import(vault, plain, FileMeta{.name = "bench.bin"}); });
  if (!entry) {
    std::fprintf(stderr, "import failed: %s\n", entry.error().long_text().c_str());
    return 1;
  }
  fs::remove(plain);
  Status read;
  const fs::path out = folder / "out.bin";
  const double read_mbps = mb_per_s(size, [&] { read = vault_file_read(*vault, entry->id, out); });
  if (!read || fs::file_size(out) != size) {
    std::fprintf(stderr, "read failed: %s\n", read ? "size" : read.error().long_text().c_str());
    return 1;
  }

  std::printf("file_MiB=%zu\n", mib);
  std::printf("folder=%s\n", path_to_text(base).c_str());
  std::printf("vault_import_MBps=%.0f\n", import);
  std::printf("vault_read_MBps=%.0f\n", read_mbps);
  std::printf("raw_xchacha_MBps=%.0f\n", raw);
  return 0;
}
