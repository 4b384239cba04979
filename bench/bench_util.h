// Helpers shared by the benchmark programs.
#pragma once

#include <chrono>
#include <cstddef>

namespace korvel::bench {

// MB (10^6 bytes) per second of `bytes` handled by one run of `f`.
template <typename F>
double mb_per_s(std::size_t bytes, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes) / 1e6 / secs.count();
}

}  // namespace korvel::bench
