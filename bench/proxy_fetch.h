// One curl download through a node's browser proxy (or without one), for the benchmarks
// that measure what the proxy carries.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/link/node.h"
#include "features/proxy/proxy.h"
#include "tests/support/run_program.h"

namespace korvel::bench {

// Seconds of one curl download of `bytes` from `url` through the proxy of `proxy_of` (none:
// straight), or a negative value when it failed or brought another size.
inline double proxy_fetch_seconds(const std::string& url, std::size_t bytes, const Link& proxy_of = nullptr) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}"};
  if (proxy_of) {
    const ProxyCredentials p = proxy_credentials(*proxy_of);
    argv.insert(argv.end(), {"--socks5-hostname", "127.0.0.1:" + std::to_string(p.port), "--proxy-user", p.user + ":" + p.pass});
  }
  argv.push_back(url);
  const auto t0 = std::chrono::steady_clock::now();
  auto run = testing::run_program_status(argv);
  const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - t0;
  if (!run || run->status != 0 || run->out != std::to_string(bytes)) {
    std::fprintf(stderr, "download failed: %s\n", run ? run->out.c_str() : "curl not started");
    return -1;
  }
  return secs.count();
}

}  // namespace korvel::bench
