// Helpers shared by the benchmark programs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

namespace korvel::bench {

// MB (10^6 bytes) per second of `bytes` handled by one run of `f`.
template <typename F>
double mb_per_s(std::size_t bytes, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes) / 1e6 / secs.count();
}

// The file a bench works on at `path`: a link to KORVEL_BENCH_FILE when it is set, else
// `bytes` random bytes that nobody can compress, made from `seed`. False on failure.
inline bool bench_source_file(const std::filesystem::path& path, std::size_t bytes, std::uint64_t seed) {
  if (const char* given = std::getenv("KORVEL_BENCH_FILE")) {
    std::error_code ec;
    std::filesystem::create_symlink(std::filesystem::absolute(given), path, ec);
    return !ec;
  }
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block((std::size_t(1) << 20) / sizeof(std::uint64_t));
  for (std::size_t done = 0; done < bytes; done += block.size() * sizeof(std::uint64_t)) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
  }
  return static_cast<bool>(out.flush());
}

// The stream for a bench's name=value lines. What the code under measurement writes to
// standard output (a headless node's pairing banner and QR) goes to standard error from
// here on, so that standard output carries the figures alone. Call once, before anything
// is started.
inline std::FILE* results_stream() {
  std::fflush(stdout);
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return stdout;
  std::FILE* out = ::fdopen(fd, "w");
  if (out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (out != nullptr) std::fclose(out);
    else ::close(fd);
    return stdout;
  }
  std::setvbuf(out, nullptr, _IOLBF, 0);
  return out;
}

}  // namespace korvel::bench
