// A chat file on 127.0.0.1: two korvel-server programs whose people are contacts; A sends
// a 1 GiB file, B fetches it (the download starts as «Скачать» starts it, when the message
// arrives) until its state is "done": the transfer, the BLAKE3 check and the store into
// B's local Cloud. Prints chat_file_MBps over that span and its split from the logs:
// chat_file_transfer_s (until A logged the file served), chat_file_check_store_s (until B
// logged the Cloud file) and chat_file_rest_s.
//
// KORVEL_BENCH_FILE=<path> sends that file instead of 1 GiB of random bytes; the devices'
// data directories live under TMPDIR (bench/chat_file_vs_scp.sh points it at its own
// folder, beside the file scp writes).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "bench/bench_util.h"
#include "tests/features/chat/chat_people.h"

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBytes = std::size_t(1) << 30;

int failed(const std::string& what, ServerDevice* dev = nullptr) {
  std::fprintf(stderr, "%s\n", what.c_str());
  if (dev) std::fprintf(stderr, "%s\n", dev->program().err().c_str());
  return 1;
}

json file_message(ApiClient& api, const std::string& chat) {
  auto ev = api.call({{"type", "comm_chat"}, {"id", chat}, {"read", false}}, "comm_chat", 10s);
  if (!ev || !(*ev)["messages"].is_array()) return nullptr;
  for (const json& m : (*ev)["messages"]) {
    if (m.value("kind", "") == "file") return m;
  }
  return nullptr;
}

// Milliseconds of the day of the first log line (HH:MM:SS.mmm at its start) that holds `part`.
std::optional<double> stamp_of(const std::string& log, const std::string& part) {
  const std::regex line(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) ([^\n]*))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[5].str().find(part) == std::string::npos) continue;
    return ((std::stod(m[1]) * 60 + std::stod(m[2])) * 60 + std::stod(m[3])) * 1000 + std::stod(m[4]);
  }
  return std::nullopt;
}

}  // namespace

int main() {
  TempDir tmp;
  TwoPeople people(tmp);
  people.make_contacts();
  if (!people.api_a || !people.api_b || !contact_listed_as(*people.api_b, "alik", "active")) {
    return failed("contacts not made", &people.a);
  }
  const fs::path src = tmp / "bench-chat-file.bin";
  if (!bench::bench_source_file(src, kBytes, 0x63686174ULL)) return failed("cannot make the test file");
  std::error_code ec;
  const uint64_t size = fs::file_size(src, ec);
  if (ec || size == 0) return failed("empty test file");

  if (!people.api_a->send({{"type", "file_picked"}, {"purpose", "chat:boris"}, {"path", src.string()}})) {
    return failed("send not asked");
  }
  // The message's arrival at B starts the download.
  json message;
  std::optional<Clock::time_point> t0;
  const auto end = Clock::now() + 600s;
  std::string state;
  while (Clock::now() < end) {
    message = file_message(*people.api_b, "alik");
    if (message.is_object() && !t0) t0 = Clock::now();
    state = message.is_object() && message["file"].is_object() ? message["file"].value("state", "") : "";
    if (state == "done" || state == "error") break;
    std::this_thread::sleep_for(20ms);
  }
  const auto t1 = Clock::now();
  if (state != "done") return failed("not done: " + message.dump(), &people.b);
  const std::string id = message.value("id", "");

  auto opened = people.api_b->call({{"type", "comm_file_open"}, {"id", "alik"}, {"msg", id}}, "open_path", 600s);
  if (!opened) return failed("not opened", &people.b);
  auto want = blake3_file(src);
  auto got = blake3_file((*opened)["path"].get<std::string>());
  if (!want || !got || *want != *got) return failed("the received file differs from the sent one", &people.b);

  const double total_s = std::chrono::duration<double>(t1 - *t0).count();
  std::printf("chat_file_MBps=%.1f\n", double(size) / 1e6 / total_s);
  std::printf("chat_file_s=%.2f\n", total_s);
  // The split, from the two programs' log stamps (one machine, one clock).
  const auto served = stamp_of(people.a.program().err(), "chatfile: " + id + " отдан");
  const auto stored = stamp_of(people.b.program().err(), "— в локальном Облаке");
  const auto arrived = stamp_of(people.b.program().err(), "сообщение " + id.substr(0, 10));
  if (served && stored && arrived) {
    std::printf("chat_file_transfer_s=%.2f\n", (*served - *arrived) / 1000);
    std::printf("chat_file_check_store_s=%.2f\n", (*stored - *served) / 1000);
    std::printf("chat_file_rest_s=%.2f\n", total_s - (*stored - *arrived) / 1000);
  }
  return 0;
}
