// The member side end to end: real korvel-server programs on 127.0.0.1 (A's headless home
// node H, A's laptop managing it, B's laptop joining a grant of H by its code).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/famcloud/famcloud.h"
#include "tests/features/cloud/photo_fixture.h"
#include "tests/features/famcloud/home_owner.h"
#include "tests/support/run_program.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;

// The last error event `api` has seen, or a note that there was none.
Json last_error(const testing::ApiClient& api) {
  for (auto it = api.seen().rbegin(); it != api.seen().rend(); ++it) {
    if (it->value("type", "") == "error") return *it;
  }
  return Json{{"error", "no answer"}};
}

// The "fc" event of `kind` for one command of B, or the last error event.
Json fc_call(testing::ApiClient& api, const Json& command, const std::string& kind) {
  EXPECT_OK(api.send(command));
  auto ev = api.wait_event("fc", 30s, [&](const Json& e) { return e.value("kind", "") == kind; });
  return ev ? *ev : last_error(api);
}

TEST(FamcloudMemberServerTest, ALaptopJoinsKeepsAndOpensFilesAcrossRestarts) {
  testing::TempDir tmp;
  testing::ServerDevice home(tmp, "home");
  testing::ServerDevice owner(tmp, "owner", {}, false);
  ASSERT_TRUE(owner.wait_online());
  auto api = testing::ApiClient::connect(owner.dir());
  ASSERT_OK(api);
  auto paired = testing::pair_owner_with_home(home, owner, *api);
  ASSERT_OK(paired);
  const std::string home_id = *paired;
  Json granted = testing::home_cmd(*api, home_id,
                          {{"type", "fc_grant"}, {"contact", "fam1"}, {"fid", "boris"}, {"name", "Борис"}, {"quota_gb", 1}},
                          "granted");
  ASSERT_EQ(granted.value("kind", ""), "granted") << granted.dump();
  const std::string grant_id = granted["id"];
  const std::string code = testing::home_cmd(*api, home_id, {{"type", "fc_ticket"}, {"id", grant_id}}, "ticket").value("code", "");
  ASSERT_FALSE(code.empty());

  testing::ServerDevice member(tmp, "member", {}, false);
  ASSERT_TRUE(member.wait_online());
  auto b = testing::ApiClient::connect(member.dir());
  ASSERT_OK(b);
  ASSERT_OK(b->send({{"type", "use_code"}, {"text", "  " + code + "\n "}}));
  auto toast = b->wait_event("toast", 60s, [](const Json& e) { return e.value("text", "").starts_with("Облако на «"); });
  ASSERT_TRUE(toast) << last_error(*b).dump() << member.program().err();
  EXPECT_TRUE(toast->value("text", "").ends_with("» подключено")) << toast->dump();
  EXPECT_TRUE(eventually([&] { return member.journal().find("квота 1.0 ГБ") != std::string::npos; }, 10s))
      << member.journal();

  const std::string marker = "МАРКЕР-сервера-5454";
  testing::write_file(tmp / "Отпуск.jpg", testing::camera_photo_jpeg());
  testing::write_file(tmp / "Список-дел.txt", marker + std::string(200'000, 'y'));
  for (const char* name : {"Отпуск.jpg", "Список-дел.txt"}) {
    Json put = fc_call(*b, {{"type", "fc_put"}, {"id", grant_id}, {"path", (tmp / name).string()}}, "put");
    ASSERT_EQ(put.value("kind", ""), "put") << put.dump();
  }
  auto check_files = [&](testing::ApiClient& api_b) {
    Json listed = fc_call(api_b, {{"type", "fc_list"}, {"id", grant_id}}, "list");
    ASSERT_EQ(listed.value("items", Json::array()).size(), 2u) << listed.dump();
    for (const Json& row : listed["items"]) {
      const std::string name = row.value("name", "");
      if (name == "Отпуск.jpg") {
        EXPECT_EQ(row["cat"], "photo");
        EXPECT_FALSE(row.value("thumb", "").empty());
      } else {
        EXPECT_EQ(name, "Список-дел.txt");
        EXPECT_EQ(row["cat"], "doc");
      }
      Json got = fc_call(api_b, {{"type", "fc_get"}, {"id", grant_id}, {"blob", row["id"]}, {"name", name}}, "got");
      ASSERT_EQ(got.value("kind", ""), "got") << got.dump();
      EXPECT_EQ(testing::read_file(got["path"].get<std::string>()), testing::read_file(tmp / name)) << name;
    }
  };
  check_files(*b);
  auto grep = testing::run_program_status(
      {"grep", "-r", "-l", "-a", "-e", marker, "-e", "Список-дел", "-e", "Отпуск", home.dir().string()});
  ASSERT_TRUE(grep);
  EXPECT_EQ(grep->out, "");

  // Both restarted: the records (with their content key) and the objects are still there.
  home.restart();
  ASSERT_TRUE(home.wait_online(60s));
  member.restart();
  ASSERT_TRUE(member.wait_online(60s));
  auto again = testing::ApiClient::connect(member.dir());
  ASSERT_OK(again);
  check_files(*again);
}

// The rows through the service of a real program: each command's failure is its one error
// event with the feature's prefix, a path that is no full one is refused by the reader
// before the command runs, and an "fc_" name that is no row still reaches the feature.
TEST(FamcloudMemberServerTest, TheServiceAnswersTheRowsWithTheFeaturesTexts) {
  testing::TempDir tmp;
  testing::ServerDevice member(tmp, "member", {}, false);
  ASSERT_TRUE(member.wait_online());
  auto b = testing::ApiClient::connect(member.dir());
  ASSERT_OK(b);
  struct Case {
    Json command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"type", "fc_list"}, {"id", "0123456789abcdef"}}, "Облако для Семьи: такого Облака нет"},
      {{{"type", "fc_del"}, {"id", "0123456789abcdef"}, {"blobs", {"a", "b"}}}, "Облако для Семьи: такого Облака нет"},
      {{{"type", "fc_del"}, {"id", "0123456789abcdef"}, {"blobs", Json(std::vector<std::string>(1001, "a"))}},
       "Облако для Семьи: слишком много файлов для удаления: 1001 (не больше 1000)"},
      {{{"type", "fc_put"}, {"id", "c"}, {"path", 5}}, "Облако для Семьи: не выбран файл"},
      {{{"type", "fc_put"}, {"id", "c"}, {"path", "../x.txt"}}, "путь «../x.txt» не полный: нужен путь от корня («/…»)"},
      {{{"type", "fc_join"}, {"code", "endpointabc"}}, "Облако для Семьи: это не код Облака для Семьи"},
      {{{"type", "fc_nope"}}, "Облако для Семьи: неизвестная команда «fc_nope»"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(b->send(c.command));
    auto ev = b->wait_event("error", 30s);
    ASSERT_TRUE(ev) << c.command.dump();
    EXPECT_EQ(ev->value("text", ""), c.error) << c.command.dump();
  }
  ASSERT_OK(b->send({{"type", "fc_state"}}));
  auto state = b->wait_event("fc", 30s, [](const Json& e) { return e.value("kind", "") == "state"; });
  ASSERT_TRUE(state) << last_error(*b).dump();
  EXPECT_EQ(state->value("joined", Json()), Json::array()) << state->dump();
}

}  // namespace
}  // namespace korvel
