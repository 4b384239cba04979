// Cloud placement on 127.0.0.1: a laptop and a desktop as two korvel-server programs,
// paired as own devices, the laptop keeping its Cloud on the desktop; one 1 GiB file saved
// into the Cloud on the laptop until the desktop holds it. Prints cloud_place_MBps (from
// the save until the laptop reports the file delivered, the copy into the outbox
// included) and cloud_push_MBps (from the start of the push until delivered), and as the
// anchors of the same run cp_MBps, a plain cp of the same file on the same disk,
// cp_sync_MBps, that cp and the sync of its copy: the durable write a placement is
// measured against, and durable_twice_MBps, the bound of this disk for a placement: both
// devices keep their data on it, so a placement writes the file to it durably twice, the
// laptop's outbox copy and then the desktop's; the anchor writes two copies one after the
// other as the devices do (pieces of 1 MiB, the disk's writes started as each copy grows,
// then its fsync), and its rate counts the file's size once.
//
// KORVEL_BENCH_FILE=<path> saves that file instead of 1 GiB of random bytes; the devices'
// data directories live under TMPDIR (bench/cloud_vs_scp.sh points it at its own folder,
// beside the file scp writes).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "base/fs.h"
#include "bench/bench_util.h"
#include "tests/support/run_program.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBytes = std::size_t(1) << 30;
constexpr std::string_view kName = "bench-cloud.bin";

int failed(const char* what, ServerDevice* dev = nullptr) {
  std::fprintf(stderr, "%s\n", what);
  if (dev) std::fprintf(stderr, "%s\n", dev->program().err().c_str());
  return 1;
}

bool is_file_event(const json& e, std::string_view state) {
  return e.value("kind", "") == "file" && e.value("name", "") == kName && e.value("state", "") == state;
}

// A durable copy of `from` at the new `to`, written as the devices write theirs.
bool durable_copy(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(std::size_t(1) << 20);
  DiskWriteStarter disk;
  while (ok) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = ::write(out, buf.data(), static_cast<std::size_t>(n)) == n;
    disk.appended(out, static_cast<uint64_t>(n));
  }
  ok = ok && ::fsync(out) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

}  // namespace

int main() {
  TempDir tmp;
  // Each device its own (missing) home: its Cloud folder is then in its data directory.
  ServerDevice laptop(tmp, "laptop", {"HOME=" + (tmp / "home-laptop").string()});
  ServerDevice desktop(tmp, "desktop", {"HOME=" + (tmp / "home-desktop").string()});
  if (!laptop.wait_online(60s)) return failed("laptop not online", &laptop);
  if (!desktop.wait_online(60s)) return failed("desktop not online", &desktop);
  if (auto paired = pair_devices(laptop, desktop); !paired) {
    std::fprintf(stderr, "pairing failed: %s\n", paired.error().long_text().c_str());
    return 1;
  }
  const std::string desktop_id = desktop.id();
  const bool set = eventually(
      [&] {
        auto api = ApiClient::connect(laptop.dir());
        if (!api) return false;
        (void)api->send(json{{"type", "storage_set"}, {"mode", "default"}, {"node", desktop_id}});
        auto state = api->wait_event("link", 5s, [](const json& e) { return e.value("kind", "") == "state"; });
        return state && (*state)["storage"]["mode"] == "default";
      },
      60s);
  if (!set) return failed("the desktop did not become the storage device", &laptop);

  // The saved file has the bench's name, so a given file is linked (or copied) to it.
  const fs::path src = tmp / std::string(kName);
  if (!bench::bench_source_file(src, kBytes, 0x6b6f7276656cULL)) return failed("cannot make the test file");
  std::error_code ec;
  const uint64_t size = fs::file_size(src, ec);
  if (ec || size == 0) return failed("empty test file");

  auto api = ApiClient::connect(laptop.dir());
  if (!api) return failed("no local API of the laptop");
  const auto t0 = std::chrono::steady_clock::now();
  if (!api->send(json{{"type", "cloud_share"}, {"paths", json::array({src.string()})}})) return failed("save not sent");
  std::optional<std::chrono::steady_clock::time_point> push_start;
  auto delivered = api->wait_event("link", 600s, [&](const json& e) {
    if (!push_start && is_file_event(e, "sending")) push_start = std::chrono::steady_clock::now();
    return is_file_event(e, "delivered") || is_file_event(e, "error");
  });
  const auto t1 = std::chrono::steady_clock::now();
  if (!delivered || (*delivered)["state"] != "delivered") return failed("the file was not delivered", &laptop);

  const fs::path placed = desktop.dir() / "cloud" / std::string(kName);
  auto want = blake3_file(src);
  auto got = blake3_file(placed);
  if (!want || !got || *want != *got) return failed("the placed file differs from the saved one", &desktop);

  // The anchor of the same run: a plain cp of the same file on the same disk.
  const fs::path copied = tmp / "cp-copy.bin";
  const auto c0 = std::chrono::steady_clock::now();
  auto cp = run_program_status({"cp", src.string(), copied.string()});
  const auto c1 = std::chrono::steady_clock::now();
  if (!cp || cp->status != 0 || fs::file_size(copied, ec) != size) return failed("cp of the test file failed");
  // The copy on disk, as the Cloud keeps what it placed: only this file is synced.
  auto synced = run_program_status({"sync", copied.string()});
  const auto c2 = std::chrono::steady_clock::now();
  if (!synced || synced->status != 0) return failed("sync of the copy failed");
  fs::remove(copied, ec);

  const fs::path first = tmp / "durable-1.bin";
  const fs::path second = tmp / "durable-2.bin";
  const auto d0 = std::chrono::steady_clock::now();
  const bool twice = durable_copy(src, first) && durable_copy(src, second);
  const auto d1 = std::chrono::steady_clock::now();
  fs::remove(first, ec);
  fs::remove(second, ec);
  if (!twice) return failed("the durable copies of the test file failed");

  const double place_s = std::chrono::duration<double>(t1 - t0).count();
  std::printf("cloud_place_MBps=%.1f\n", double(size) / 1e6 / place_s);
  std::printf("cp_MBps=%.1f\n", double(size) / 1e6 / std::chrono::duration<double>(c1 - c0).count());
  std::printf("cp_sync_MBps=%.1f\n", double(size) / 1e6 / std::chrono::duration<double>(c2 - c0).count());
  std::printf("durable_twice_MBps=%.1f\n", double(size) / 1e6 / std::chrono::duration<double>(d1 - d0).count());
  if (push_start) {
    const double push_s = std::chrono::duration<double>(t1 - *push_start).count();
    std::printf("cloud_push_MBps=%.1f\n", double(size) / 1e6 / push_s);
  }
  return 0;
}
