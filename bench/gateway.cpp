// Gateway throughput on 127.0.0.1: curl fetches 1 GiB from a local HTTP server through the
// browser proxy of a guest device, once routed through a gateway it joined by code (a
// stranger, under a pass) and once through an own exit device (the same one-hop tunnel
// without a pass); beside them the same download without the proxy, and a smaller one
// under a pass speed of 8,000 kbit/s. Prints gw_guest_MBps, gw_exit_MBps, direct_MBps and
// gw_capped_kBps.
#include <cstdio>
#include <string>

#include "bench/proxy_fetch.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/gateway/gateway_internal.h"
#include "features/proxy/proxy.h"
#include "tests/support/http_server.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"

using namespace korvel;
using namespace korvel::testing;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kBytes = std::size_t(1) << 30;
constexpr std::size_t kCappedBytes = 20'000'000;

double mbps(double secs, std::size_t bytes) { return secs > 0 ? double(bytes) / 1e6 / secs : -1; }

// A pass on the gateway and the guest joined to it; the pass id, or empty.
std::string joined_pass(Runtime& rt, const Link& gateway, const Link& guest, Json form) {
  auto id = gw::cmd_pass_save(*gateway, form);
  if (!id) {
    std::fprintf(stderr, "pass not saved: %s\n", id.error().long_text().c_str());
    return {};
  }
  auto code = rt.block_on(gw::pass_code(gateway, *id));
  if (!code) return {};
  auto parsed = gw::code_parse(code->first);
  if (!parsed) return {};
  if (Status st = rt.block_on(gw::join(guest, std::move(*parsed))); !st) {
    std::fprintf(stderr, "join failed: %s\n", st.error().long_text().c_str());
    return {};
  }
  return *id;
}

// The measured runs; the exit status of the program.
int run(LinkTestRuntime& rt, TestDevice& gateway, TestDevice& exit, TestDevice& guest) {
  if (!start_device(gateway, rt.runtime()) || !start_device(exit, rt.runtime()) || !start_device(guest, rt.runtime())) {
    std::fprintf(stderr, "link start failed\n");
    return 1;
  }
  pair_in_memory(guest, exit, true);
  if (!learn_own_record(guest, exit)) {
    std::fprintf(stderr, "no own record of the exit device\n");
    return 1;
  }
  proxy_set_limits(*exit.node, ProxyLimits{.exit_to_own_addresses = true});
  gw::section(*gateway.node).tunnel_to_loopback = true;
  if (!gw::cmd_enable(*gateway.node, true)) return 1;
  const Json devices{{"max", 4}, {"kinds", {"computer"}}, {"confirm", false}};
  const std::string free_pass = joined_pass(rt.runtime(), gateway.node, guest.node, Json{{"name", "Без ограничений"}, {"devices", devices}});
  const std::string capped_pass = joined_pass(rt.runtime(), gateway.node, guest.node,
                                              Json{{"name", "8 Мбит/с"}, {"devices", devices}, {"speed", {{"down_kbps", 8000}}}});
  if (free_pass.empty() || capped_pass.empty()) return 1;
  HttpTestServer server({.body_bytes = kBytes});
  HttpTestServer small({.body_bytes = kCappedBytes});

  // A failed download prints -1 and fails the run, after the figures that were made.
  bool all_ok = true;
  auto fetch = [&](const std::string& url, std::size_t bytes, const Link& via) {
    const double secs = bench::proxy_fetch_seconds(url, bytes, via);
    all_ok = all_ok && secs > 0;
    return secs;
  };
  std::printf("direct_MBps=%.1f\n", mbps(fetch(server.url(), kBytes, nullptr), kBytes));
  std::fflush(stdout);
  // The guest's pass of a device is the first that lists it: the capped pass is joined
  // second, so the gateway counts the fast runs under the free one.
  if (auto st = set_browser_route(guest.node, "gw:" + free_pass); !st) {
    std::fprintf(stderr, "route not set: %s\n", st.error().long_text().c_str());
    return 1;
  }
  std::printf("gw_guest_MBps=%.1f\n", mbps(fetch(server.url(), kBytes, guest.node), kBytes));
  std::fflush(stdout);
  if (auto st = set_browser_route(guest.node, own_id(*exit.node)); !st) {
    std::fprintf(stderr, "route not set: %s\n", st.error().long_text().c_str());
    return 1;
  }
  std::printf("gw_exit_MBps=%.1f\n", mbps(fetch(server.url(), kBytes, guest.node), kBytes));
  std::fflush(stdout);

  // The capped run: the free pass is revoked, so the guest's traffic runs under the cap.
  if (!gw::cmd_pass_revoke(*gateway.node, free_pass)) return 1;
  (void)rt.runtime().block_on(gw::refresh_status(guest.node));
  if (auto st = set_browser_route(guest.node, "gw:" + capped_pass); !st) {
    std::fprintf(stderr, "route not set: %s\n", st.error().long_text().c_str());
    return 1;
  }
  const double capped = fetch(small.url(), kCappedBytes, guest.node);
  std::printf("gw_capped_kBps=%.0f\n", capped > 0 ? double(kCappedBytes) / 1e3 / capped : -1.0);
  return all_ok ? 0 : 1;
}

}  // namespace

int main() {
  link_test_environment();
  LinkTestRuntime rt;
  TestDevice gateway, exit, guest;
  const int status = run(rt, gateway, exit, guest);
  stop_devices(rt.runtime(), {&gateway, &exit, &guest});
  return status;
}
