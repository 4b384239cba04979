// The update download against curl: a 100 MiB signed artefact from the stand-in update
// server, cut at 50 MiB and resumed (no pause), then verified; and curl fetching the same
// file from the same server in the same run, to /dev/null and to a file on the same disk,
// each the median of five runs (one curl run swings by a third on a shared machine); and
// the disk's own bound, the same bytes written past the page cache in 1 MiB pieces into the
// update's folder, as the download writes them. Prints name=value lines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "core/config.h"
#include "core/link/node.h"
#include "features/update/update_internal.h"
#include "tests/features/update/update_fixture.h"
#include "tests/support/link_harness.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr std::size_t kBytes = std::size_t(100) << 20;
constexpr const char* kPath = "/update/veko-server-bench.bin";

std::string artefact() {
  std::string s(kBytes, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < kBytes; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

// `out`: where curl puts the body (/dev/null, or a file beside the update's own).
double curl_fetch(const UpdateRelease& release, const std::string& out) {
  const std::string port = std::to_string(release.server.port());
  std::vector<std::string> argv = {"curl", "-sS", "-o", out, "-w", "%{size_download}", "--cacert",
                                   release.server.ca_file().string(), "--resolve", "localhost:" + port + ":127.0.0.1",
                                   "https://localhost:" + port + kPath};
  const auto t0 = std::chrono::steady_clock::now();
  auto run = run_program_status(argv);
  const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - t0;
  if (!run || run->status != 0 || run->out != std::to_string(kBytes)) return -1;
  return double(kBytes) / 1e6 / secs.count();
}

constexpr int kCurlRuns = 5;

// The median and range of kCurlRuns fetches; a failed one makes the median -1.
struct CurlFigures {
  double median = -1, low = -1, high = -1;
};
CurlFigures curl_median(const UpdateRelease& release, const std::string& out) {
  std::vector<double> runs;
  for (int i = 0; i < kCurlRuns; ++i) {
    const double mbps = curl_fetch(release, out);
    if (mbps < 0) return {};
    runs.push_back(mbps);
  }
  std::sort(runs.begin(), runs.end());
  return {runs[runs.size() / 2], runs.front(), runs.back()};
}

// MB/s of kBytes written to a new file in `dir` with O_DIRECT in 1 MiB pieces, then
// closed; -1 when the disk refuses direct writes.
double disk_direct_mbps(const std::filesystem::path& dir) {
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  const auto path = dir / "direct.bin";
  std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t*>(std::aligned_alloc(4096, kPiece)), &std::free);
  if (!buf) return -1;
  std::memset(buf.get(), 0x5a, kPiece);
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  for (std::size_t done = 0; ok && done < kBytes; done += kPiece) ok = ::write(fd, buf.get(), kPiece) == ssize_t(kPiece);
  ok = ::close(fd) == 0 && ok;
  const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - t0;
  std::filesystem::remove(path);
  return ok ? double(kBytes) / 1e6 / secs.count() : -1;
}

// The measured run; the exit status of the program.
int run(LinkTestRuntime& rt, UpdateRelease& release, TestDevice& server, std::FILE* out) {
  release.point_here();
  release.publish("1.0.10", artefact_name(true), kPath, artefact());
  if (!start_device(server, rt.runtime())) {
    std::fprintf(stderr, "link start failed\n");
    return 1;
  }
  auto& s = update::section(*server.node);
  s.program_file = release.dir / "korvel-server";
  s.end_process = [] {};
  release.server.cut(kBytes / 2, 1);

  // The state is read straight from the record: the event's builder probes the program's
  // folder with a file, which would load the disk the download writes to. Each state's
  // first sighting is timed, so the fixed costs show beside the transfer.
  const auto t0 = std::chrono::steady_clock::now();
  s.wake->notify_one();
  std::string state;
  std::vector<std::pair<std::string, double>> seen;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::minutes(5)) {
    {
      std::lock_guard lock(s.state_mu);
      state = s.rec.state;
    }
    if (seen.empty() || seen.back().first != state) {
      const std::chrono::duration<double, std::milli> at = std::chrono::steady_clock::now() - t0;
      seen.emplace_back(state, at.count());
    }
    if (state == "ready" || state == "installing" || state == "error") break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - t0;
  if (state == "error" || !eventually([&] { return std::filesystem::exists(s.program_file); })) {
    std::fprintf(stderr, "update failed: %s\n", update::update_state_json(*server.node).dump().c_str());
    return 1;
  }
  const double update_mbps = double(kBytes) / 1e6 / secs.count();
  const CurlFigures curl = curl_median(release, "/dev/null");
  // The second anchor writes the file to the same disk as the update, so the two lines
  // together show what the disk costs.
  const auto to_disk = s.program_file.parent_path() / "curl.bin";
  const CurlFigures curl_file = curl_median(release, to_disk.string());
  std::filesystem::remove(to_disk);
  const double disk_mbps = disk_direct_mbps(s.program_file.parent_path());
  std::fprintf(out, "update_MBps=%.1f\n", update_mbps);
  std::fprintf(out, "curl_MBps=%.1f\n", curl.median);
  std::fprintf(out, "curl_min_MBps=%.1f\n", curl.low);
  std::fprintf(out, "curl_max_MBps=%.1f\n", curl.high);
  std::fprintf(out, "curl_file_MBps=%.1f\n", curl_file.median);
  std::fprintf(out, "disk_direct_MBps=%.1f\n", disk_mbps);
  std::fprintf(out, "ratio=%.2f\n", curl.median > 0 ? update_mbps / curl.median : 0.0);
  std::fprintf(out, "ratio_file=%.2f\n", curl_file.median > 0 ? update_mbps / curl_file.median : 0.0);
  // When each state was first seen, in ms from the wake ("checking" covers the manifest and
  // its signature, "available" the steps up to the first artefact request).
  for (const auto& [name, at] : seen) std::fprintf(out, "at_%s_ms=%.1f\n", name.empty() ? "idle" : name.c_str(), at);
  return 0;
}

}  // namespace

int main() {
  std::FILE* out = bench::results_stream();
  link_test_environment();
  set_headless();
  LinkTestRuntime rt;
  UpdateRelease release;
  TestDevice server;
  const int status = run(rt, release, server, out);
  stop_devices(rt.runtime(), {&server});
  return status;
}
