// Two people on korvel-server processes of their own: B fetches a file A sent by itself,
// is killed with SIGKILL part way, and after its restart A's next text resumes the fetch
// from where B's partial file ends.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/features/chat/chat_people.h"
#include "tests/support/run_program.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr uint64_t kFileSize = uint64_t(64) << 20;
constexpr uint64_t kKillAfter = uint64_t(20) << 20;

// `n` pseudo-random bytes, written in pieces.
void write_random(const fs::path& p, uint64_t n) {
  std::ofstream out(p, std::ios::binary);
  std::vector<uint32_t> piece(1 << 18);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (uint64_t left = n; left > 0;) {
    for (auto& w : piece) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = static_cast<uint32_t>(x);
    }
    const uint64_t bytes = std::min<uint64_t>(left, piece.size() * 4);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(bytes));
    left -= bytes;
  }
}

std::string b3sum(const fs::path& p) {
  auto out = testing::run_program({"b3sum", "--no-names", p.string()});
  return out ? out->substr(0, out->find_first_of(" \n")) : "b3sum failed";
}

// The partial file of B's download, once there is one.
std::optional<fs::path> partial_file(const fs::path& data_dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir / "chat_files" / "in", ec)) {
    if (e.path().extension() == ".part") return e.path();
  }
  return std::nullopt;
}

// The Cloud content files under `data_dir` still named <id>.part (being written).
int half_written(const fs::path& data_dir) {
  int count = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir / "tarni_local" / "files", ec)) {
    count += e.path().extension() == ".part";
  }
  return count;
}

// The file message `id` in `chat` as the chat shows it, null when absent.
Json file_message(testing::ApiClient& api, const std::string& chat, const std::string& id) {
  auto ev = api.call({{"type", "comm_chat"}, {"id", chat}, {"read", false}}, "comm_chat", 10s);
  if (!ev || !(*ev)["messages"].is_array()) return nullptr;
  for (const Json& m : (*ev)["messages"]) {
    if (m.value("id", "") == id) return m;
  }
  return nullptr;
}

// The message once its "file"."state" is `state` (within `limit`), else the last reading.
Json file_message_in_state(testing::ApiClient& api, const std::string& chat, const std::string& id,
                           const std::string& state, std::chrono::seconds limit) {
  Json got;
  const auto end = std::chrono::steady_clock::now() + testing::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    got = file_message(api, chat, id);
    if (got.is_object() && got["file"].is_object() && got["file"].value("state", "") == state) break;
    std::this_thread::sleep_for(200ms);
  }
  return got;
}

TEST(ChatFileServersTest, AKilledDownloadResumesWhereItStoppedAndEndsWithTheSendersBytes) {
  testing::TempDir tmp;
  testing::TwoPeople people(tmp);
  people.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path source = tmp.path() / "большой.bin";
  write_random(source, kFileSize);
  const std::string want = b3sum(source);

  ASSERT_OK(people.api_a->send({{"type", "file_picked"}, {"purpose", "chat:boris"}, {"path", source.string()}}));
  // B fetches by itself; it is killed once a part of the file is on its disk.
  std::optional<fs::path> part;
  std::error_code ec;
  const auto until = std::chrono::steady_clock::now() + testing::scaled(60s);
  while (std::chrono::steady_clock::now() < until) {
    part = partial_file(people.b.dir());
    if (part && fs::file_size(*part, ec) >= kKillAfter) break;
    std::this_thread::sleep_for(1ms);
  }
  people.b.kill();
  ASSERT_TRUE(part) << people.b.program().err();
  // The Cloud's copy was being sealed as the bytes came; the kill left it half-written.
  EXPECT_EQ(half_written(people.b.dir()), 1);
  const uint64_t kept = fs::file_size(*part, ec);
  ASSERT_GE(kept, kKillAfter);
  ASSERT_LT(kept, kFileSize) << "the fetch ended before the kill";
  const std::string id = part->stem().string();

  people.b.restart();
  people.reconnect_b();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_OK(people.api_a->send({{"type", "comm_send"}, {"id", "boris"}, {"text", "Докачай"}}));

  const Json got = file_message_in_state(*people.api_b, "alik", id, "done", 60s);
  ASSERT_TRUE(got.is_object()) << people.b.program().err();
  ASSERT_EQ(got["file"].value("state", ""), "done") << got.dump() << people.b.program().err();

  // A served the rest from where B's partial file ended.
  const std::regex served(id + R"( отдан \((\d+) байт с (\d+)\))");
  std::smatch m;
  const std::string log = people.a.program().err();
  ASSERT_TRUE(std::regex_search(log, m, served)) << log;
  EXPECT_GT(std::stoull(m[2]), 0u);
  EXPECT_EQ(std::stoull(m[1]) + std::stoull(m[2]), kFileSize);

  // B's Cloud copy, opened, has A's bytes.
  auto opened = people.api_b->call({{"type", "comm_file_open"}, {"id", "alik"}, {"msg", id}}, "open_path", 60s);
  ASSERT_TRUE(opened) << people.b.program().err();
  EXPECT_EQ(b3sum((*opened)["path"].get<std::string>()), want);
  // The restart took the killed run's half-written copy away.
  EXPECT_EQ(half_written(people.b.dir()), 0);

  // A's copy goes once B said it is done; the message reads "delivered".
  const Json sent = file_message_in_state(*people.api_a, "boris", id, "delivered", 30s);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent["file"], (Json{{"state", "delivered"}})) << sent.dump();
  EXPECT_FALSE(fs::exists(people.a.dir() / "chat_files" / "out" / id));
}

}  // namespace
}  // namespace korvel
