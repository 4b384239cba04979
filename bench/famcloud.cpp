// Family-cloud transfers on 127.0.0.1: a headless storage node H, the owner's laptop that
// grants space on it, and a relative's laptop B that joins the grant, puts one 1 GiB file
// there (sealed on B) and gets it back. Prints famcloud_put_MBps (from the command until
// the upload is confirmed, the sealing included) and famcloud_get_MBps (from the command
// until the decrypted copy is there).
//
// KORVEL_BENCH_FILE=<path> uses that file instead of 1 GiB of random bytes; the devices'
// data directories live under TMPDIR (bench/famcloud_vs_scp.sh points it at its own folder).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "bench/bench_util.h"
#include "tests/features/famcloud/home_owner.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBytes = std::size_t(1) << 30;

int failed(const char* what, ServerDevice* dev = nullptr) {
  std::fprintf(stderr, "%s\n", what);
  if (dev) std::fprintf(stderr, "%s\n", dev->program().err().c_str());
  return 1;
}

}  // namespace

int main() {
  TempDir tmp;
  ServerDevice home(tmp, "home", {"HOME=" + (tmp / "home-h").string()});
  ServerDevice owner(tmp, "owner", {"HOME=" + (tmp / "home-a").string()}, false);
  ServerDevice member(tmp, "member", {"HOME=" + (tmp / "home-b").string()}, false);
  if (!owner.wait_online(60s) || !member.wait_online(60s)) return failed("laptops not online", &owner);
  auto a = ApiClient::connect(owner.dir());
  if (!a) return failed("no local API of the owner");
  auto paired = pair_owner_with_home(home, owner, *a);
  if (!paired) return failed(paired.error().long_text().c_str());
  const std::string home_id = *paired;
  const json granted = home_cmd(*a, home_id,
                                {{"type", "fc_grant"}, {"contact", "fam"}, {"fid", "b"}, {"name", "B"}, {"quota_gb", 4}},
                                "granted");
  const std::string grant_id = granted.value("id", "");
  const std::string code = home_cmd(*a, home_id, {{"type", "fc_ticket"}, {"id", grant_id}}, "ticket").value("code", "");
  if (code.empty()) return failed("no grant code", &home);

  auto b = ApiClient::connect(member.dir());
  if (!b || !b->send({{"type", "fc_join"}, {"code", code}})) return failed("no local API of the member");
  if (!b->wait_event("toast", 60s, [](const json& e) { return e.value("text", "").ends_with("подключено"); })) {
    return failed("the member did not join", &member);
  }

  const fs::path src = tmp / "bench-famcloud.bin";
  if (!bench::bench_source_file(src, kBytes, 0x66616d636cULL)) return failed("cannot make the test file");
  std::error_code ec;
  const uint64_t size = fs::file_size(src, ec);
  if (ec || size == 0) return failed("empty test file");

  auto t0 = std::chrono::steady_clock::now();
  if (!b->send({{"type", "fc_put"}, {"id", grant_id}, {"path", src.string()}})) return failed("put not sent");
  auto put = b->wait_event("fc", 900s, [](const json& e) { return e.value("kind", "") == "put"; });
  auto t1 = std::chrono::steady_clock::now();
  if (!put) return failed("the upload did not end", &member);
  const double put_s = std::chrono::duration<double>(t1 - t0).count();

  t0 = std::chrono::steady_clock::now();
  if (!b->send({{"type", "fc_get"}, {"id", grant_id}, {"blob", (*put)["blob"]}, {"name", "back.bin"}})) {
    return failed("get not sent");
  }
  auto got = b->wait_event("fc", 900s, [](const json& e) { return e.value("kind", "") == "got"; });
  t1 = std::chrono::steady_clock::now();
  if (!got) return failed("the download did not end", &member);
  const double get_s = std::chrono::duration<double>(t1 - t0).count();

  auto want = blake3_file(src);
  auto back = blake3_file((*got)["path"].get<std::string>());
  if (!want || !back || *want != *back) return failed("the file came back different", &member);
  std::printf("famcloud_put_MBps=%.1f\n", double(size) / 1e6 / put_s);
  std::printf("famcloud_get_MBps=%.1f\n", double(size) / 1e6 / get_s);
  return 0;
}
