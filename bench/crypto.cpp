// Throughput of BLAKE3 and of sealing over one large buffer, one figure a line as
// name=value (MB = 10^6 bytes). Run by hand: bench_crypto [MiB, default 1024].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/blake3.h"
#include "core/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double mb_per_s(std::size_t bytes, F&& f) {
  const auto start = Clock::now();
  f();
  const std::chrono::duration<double> secs = Clock::now() - start;
  return static_cast<double>(bytes) / 1e6 / secs.count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t size = mib * 1024 * 1024;
  Bytes buf(size);
  random_bytes(buf);
  const SecretKey key = SecretKey::random();

  Blake3Digest digest{};
  const double blake3 = mb_per_s(size, [&] { digest = blake3_hash(buf); });
  Bytes blob;
  const double seal = mb_per_s(size, [&] { blob = xchacha_seal(key, buf); });
  Result<Bytes> opened;
  const double open = mb_per_s(size, [&] { opened = xchacha_open(key, blob); });
  if (!opened || *opened != buf) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }

  std::printf("buffer_MiB=%zu\n", mib);
  std::printf("blake3_MBps=%.0f\n", blake3);
  std::printf("seal_MBps=%.0f\n", seal);
  std::printf("open_MBps=%.0f\n", open);
  std::printf("blake3_first_byte=%u\n", digest[0]);  // keeps the hash from being optimised away
  return 0;
}
