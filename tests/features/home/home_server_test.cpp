// The home node as separate programs: a real headless korvel-server and its owner.
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ApiClient;
using testing::ServerDevice;
using testing::TempDir;
using testing::eventually;

const std::regex kPairLine("endpoint[a-z2-7]+\\?pair=([0-9a-f]{32})\n");

bool file_there(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The code of the device's pair.txt once the file holds a whole pairing line.
std::string wait_pair_code(ServerDevice& d) {
  std::string code;
  (void)eventually(
      [&] {
        if (!file_there(d.dir() / "pair.txt")) return false;
        std::smatch m;
        const std::string text = testing::read_file(d.dir() / "pair.txt");
        if (!std::regex_match(text, m, kPairLine)) return false;
        code = m[1];
        return true;
      },
      60s);
  return code;
}

TEST(HomeServerTest, HeadlessStartPublishesTheCodeAndKeepsItAcrossRestarts) {
  TempDir tmp;
  ServerDevice home(tmp, "home");
  const std::string code = wait_pair_code(home);
  ASSERT_EQ(code.size(), 32u) << home.program().err();
  EXPECT_EQ(testing::file_mode(home.dir() / "pair.txt"), 0600u);
  const std::string link = testing::read_file(home.dir() / "pair.txt");
  ASSERT_TRUE(home.program().stderr_has("home: ждёт привязки владельца — код в pair.txt"));
  ASSERT_TRUE(home.program().stdout_has(link + "\n"));
  const std::string out = home.program().out();
  EXPECT_NE(out.find("\nKorvel Veko: сервер ещё не привязан к владельцу.\n"
                     "Отсканируйте QR в Korvel Mirel («Устройства» → «Добавить») или вставьте код в Korvel Veko.\n"
                     "Первое привязанное устройство станет владельцем этого сервера.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("█"), std::string::npos) << "no QR drawn";
  // The code is never written to the log.
  EXPECT_EQ(home.program().err().find(code), std::string::npos);

  home.restart();
  ASSERT_TRUE(home.program().stderr_has("home: ждёт привязки владельца — код в pair.txt", 60s));
  EXPECT_EQ(wait_pair_code(home), code);
}

// A code found in the file is carried over as it stands, trimmed, whatever its form; a
// file without one gets a new code.
TEST(HomeServerTest, TheFilesCodeIsCarriedOverTrimmedAndUnchanged) {
  TempDir tmp;
  const auto dir = tmp / "home";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* text;
    const char* code;  // null: a new one
  };
  const Case cases[] = {
      {"endpointabc?pair=  0123 4567 \n", "0123 4567"},
      {"endpointabc?pair=0123456789ABCDEF0123456789ABCDEF\n", "0123456789ABCDEF0123456789ABCDEF"},
      {"no link at all\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_file(dir / "pair.txt", c.text);
    ServerDevice home(tmp, "home");
    if (c.code) {
      const std::regex line(std::string("endpoint[a-z2-7]+\\?pair=") + c.code + "\n");
      EXPECT_TRUE(eventually([&] {
        return file_there(dir / "pair.txt") && std::regex_match(testing::read_file(dir / "pair.txt"), line);
      }, 60s)) << testing::read_file(dir / "pair.txt") << home.program().err();
    } else {
      const std::string code = wait_pair_code(home);
      ASSERT_EQ(code.size(), 32u) << home.program().err();
      EXPECT_EQ(std::string(c.text).find(code), std::string::npos);
    }
    home.kill();
  }
}

TEST(HomeServerTest, OwnerPairsWithTheCodeThenWatchesAndManagesTheNode) {
  TempDir tmp;
  ServerDevice home(tmp, "home");
  ASSERT_EQ(wait_pair_code(home).size(), 32u) << home.program().err();
  std::string link = testing::read_file(home.dir() / "pair.txt");
  link.pop_back();
  ServerDevice owner(tmp, "owner", {}, false);
  ASSERT_TRUE(owner.wait_online());
  auto api = ApiClient::connect(owner.dir());
  ASSERT_OK(api);
  ASSERT_OK(api->send({{"type", "use_code"}, {"text", link}}));
  ASSERT_TRUE(api->wait_event("toast", 60s, [](const Json& e) {
    return e.value("text", "").find("добавлено") != std::string::npos;
  })) << owner.program().err();

  // The first owner takes the code: the file goes, with a journal entry.
  ASSERT_TRUE(eventually([&] { return !file_there(home.dir() / "pair.txt"); }, 30s));
  ASSERT_TRUE(eventually(
      [&] {
        return file_there(home.dir() / "journal.jsonl") &&
               testing::read_file(home.dir() / "journal.jsonl").find("Владелец сервера привязан") != std::string::npos;
      },
      30s));
  EXPECT_TRUE(home.program().stdout_has("Korvel Veko: сервер привязан к устройству"));

  const std::string home_id = home.id();
  ASSERT_EQ(home_id.size(), 64u);
  ASSERT_TRUE(eventually([&] {
    return file_there(home.dir() / "link_peers.json") &&
           testing::read_file(home.dir() / "link_peers.json").find(owner.id()) != std::string::npos;
  }, 30s));
  ASSERT_OK(api->send({{"type", "home_watch"}, {"node", home_id}}));
  auto open = api->wait_event("home", 60s, [](const Json& e) { return e.value("kind", "") == "open"; });
  ASSERT_TRUE(open) << owner.program().err();
  EXPECT_EQ((*open)["node"], home_id);
  EXPECT_EQ((*open)["info"]["headless"], true);
  EXPECT_EQ((*open)["info"]["target"].get<std::string>().rfind("veko-server-linux-", 0), 0u);
  const std::string kind = (*open)["info"]["kind"];
  EXPECT_TRUE(kind == "server" || kind == "nas") << kind;

  // A command beside the running watch.
  ASSERT_OK(api->send({{"type", "home_cmd"}, {"node", home_id}, {"cmd", {{"type", "service_state"}}}}));
  auto answer = api->wait_event("home", 60s, [](const Json& e) { return e.contains("ev"); });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ev"]["type"], "home_service");
  EXPECT_EQ((*answer)["ev"]["id"], home_id);

  // Restarted with an owner, the node writes no pairing code.
  home.restart();
  ASSERT_TRUE(home.wait_online(60s));
  ASSERT_TRUE(home.program().stderr_has("link: ключ", 30s));
  EXPECT_FALSE(file_there(home.dir() / "pair.txt"));
  EXPECT_EQ(home.program().out().find("не привязан"), std::string::npos);
}

}  // namespace
}  // namespace korvel
