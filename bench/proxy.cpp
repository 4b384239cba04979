// Browser proxy throughput on 127.0.0.1: curl fetches 1 GiB from a local HTTP server
// without the proxy, through the proxy straight out, and through the proxy of a second
// node that routes its browser through the first as internet exit; beside it the
// endpoint's one-stream rate measured by bench_p2p in the same run. Prints
// http_direct_MBps, proxy_direct_MBps, proxy_exit_MBps and p2p_stream_MBps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/proxy_fetch.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/proxy/proxy.h"
#include "tests/support/http_server.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr std::size_t kBytes = std::size_t(1) << 30;

// MB/s of one curl download of the whole body, or a negative value when it failed.
double fetch(const std::string& url, const Link& proxy_of = nullptr) {
  const double secs = bench::proxy_fetch_seconds(url, kBytes, proxy_of);
  return secs > 0 ? double(kBytes) / 1e6 / secs : -1;
}

}  // namespace

int main() {
  link_test_environment();
  LinkTestRuntime rt;
  TestDevice desktop, laptop;
  if (!start_device(desktop, rt.runtime()) || !start_device(laptop, rt.runtime())) {
    std::fprintf(stderr, "link start failed\n");
    return 1;
  }
  pair_in_memory(laptop, desktop, true);
  const std::string desk = own_id(*desktop.node);
  if (!learn_own_record(laptop, desktop)) {
    std::fprintf(stderr, "no own record of the exit device\n");
    return 1;
  }
  // The HTTP server is on this host's loopback, which an exit keeps closed to others.
  proxy_set_limits(*desktop.node, ProxyLimits{.exit_to_own_addresses = true});
  HttpTestServer server({.body_bytes = kBytes});

  std::printf("http_direct_MBps=%.1f\n", fetch(server.url()));
  std::printf("proxy_direct_MBps=%.1f\n", fetch(server.url(), desktop.node));
  std::fflush(stdout);
  if (auto st = set_browser_route(laptop.node, desk); !st) {
    std::fprintf(stderr, "route not set: %s\n", st.error().long_text().c_str());
    return 1;
  }
  std::printf("proxy_exit_MBps=%.1f\n", fetch(server.url(), laptop.node));
  std::fflush(stdout);

  ::setenv("KORVEL_BENCH_ONLY", "stream", 1);
  auto p2p = run_program_status({std::string(KORVEL_BUILD_DIR) + "/bench/bench_p2p"});
  if (!p2p || p2p->status != 0) {
    std::fprintf(stderr, "bench_p2p failed\n");
    return 1;
  }
  std::fputs(p2p->out.c_str(), stdout);
  return 0;
}
