// Start time of the product's browser: from starting korvel until the messenger
// extension's first message has been answered by korvel-server (the answer line in
// browser.log), beside a plain `firefox-esr --headless` of the same private copy on a
// fresh profile until its first page request reaches an HTTP server on 127.0.0.1. Both
// warm (the median of three after a first start), in the same run; the cold start, which
// brands the copy, is printed too. Output: name=value lines.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/spawn.h"
#include "tests/launcher/launcher_support.h"
#include "tests/support/http_server.h"
#include "tests/support/marionette.h"
#include "tests/support/test_util.h"

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string prefs_for(const std::string& closed) {
  return "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
         "user_pref(\"network.proxy.http_port\", " + closed + ");\nuser_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
         "user_pref(\"network.proxy.ssl_port\", " + closed + ");\n";
}

// The browser of a profile: its lock link reads "<address>:+<pid>".
pid_t profile_browser_pid(const fs::path& profile) {
  std::error_code ec;
  const std::string target = fs::read_symlink(profile / "lock", ec).string();
  const auto plus = target.rfind('+');
  return ec || plus == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(target.c_str() + plus + 1));
}

void stop_pid(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!eventually([&] { return ::kill(pid, 0) != 0 || read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos; },
                  std::chrono::seconds(20))) {
    ::kill(pid, SIGKILL);
  }
}

// One korvel start until the answer line; the browser is stopped afterwards.
double korvel_start(const LauncherHome& h) {
  const auto t = Clock::now();
  auto r = h.run({"--headless"});
  if (r.status != 0) {
    std::fprintf(stderr, "korvel: %s\n", r.err.c_str());
    return -1;
  }
  const fs::path log = h.data() / "browser.log";
  const bool ok = eventually([&] { return read_file(log).find("korvel-ext: ответ core_status") != std::string::npos; },
                             std::chrono::seconds(120));
  const double ms = ok ? ms_since(t) : -1;
  pid_t pid = 0;
  eventually([&] { return (pid = profile_browser_pid(h.profile())) > 0; }, std::chrono::seconds(10));
  stop_pid(pid);
  return ms;
}

// One plain browser start on a fresh profile until the first request reaches the server.
double plain_start(const fs::path& firefox, const fs::path& profile, const std::string& closed) {
  HttpTestServer server({.body_bytes = 16});
  fs::create_directories(profile);
  write_file(profile / "prefs.js", prefs_for(closed));
  const auto t = Clock::now();
  auto pid = spawn_detached_logged({firefox.string(), "--headless", "--profile", profile.string(), server.url("/")}, -1);
  if (!pid) return -1;
  const bool ok = eventually([&] { return server.bytes_in() > 0; }, std::chrono::seconds(120));
  const double ms = ok ? ms_since(t) : -1;
  stop_pid(*pid);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  LauncherHome h;
  auto copy = run_with_env({built_program("install-firefox.sh").string(), h.data().string()}, isolated_env(h.home()));
  if (copy.status != 0) {
    std::fprintf(stderr, "install-firefox.sh: %s\n", copy.err.c_str());
    return 1;
  }
  const std::string closed = std::to_string(closed_tcp_port());
  h.client_json(R"({"addon_store_url":"http://127.0.0.1:)" + closed + "\"}");
  fs::create_directories(h.profile());
  write_file(h.profile() / "prefs.js", prefs_for(closed));

  const double cold = korvel_start(h);
  std::vector<double> korvel, plain;
  const fs::path firefox = h.data() / "firefox/firefox-esr";
  (void)plain_start(firefox, h.tmp() / "plain-warmup", closed);
  for (int i = 0; i < 3; ++i) {
    korvel.push_back(korvel_start(h));
    plain.push_back(plain_start(firefox, h.tmp() / ("plain-" + std::to_string(i)), closed));
  }
  stop_server_of(h.data());
  const double k = median(korvel), p = median(plain);
  std::printf("launcher_cold_branding_start_ms=%.0f\n", cold);
  std::printf("launcher_warm_to_first_answer_ms=%.0f\n", k);
  std::printf("firefox_plain_warm_to_first_request_ms=%.0f\n", p);
  std::printf("launcher_vs_plain_ratio=%.2f\n", p > 0 ? k / p : 0.0);
  std::printf("launcher_vs_plain_goal_max=1.5\n");
  return k > 0 && p > 0 ? 0 : 1;
}
