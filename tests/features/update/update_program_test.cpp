// The real korvel-server, headless, with the test settings and a newer signed release:
// asked for a check, it announces, downloads, replaces its own program file by the
// artefact (a small test program) and exits with status 0 two seconds later.
#include <gtest/gtest.h>

#include "tests/features/update/update_fixture.h"
#include "tests/support/server_process.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(UpdateProgramTest, HeadlessServerReplacesItsProgramAndExits) {
  testing::UpdateRelease release;
  testing::TempDir tmp;
  const fs::path app = tmp / "app";
  fs::create_directories(app);
  const fs::path program = app / "korvel-server";
  fs::copy_file(testing::server_program_path(), program);
  const auto original_size = fs::file_size(program);
  const std::string artefact = "#!/bin/sh\necho korvel-server 1.0.10\n";
  release.publish("1.0.10", "veko-server-linux-x86_64", "/update/korvel-server-1.0.10", artefact);

  std::vector<std::string> env = testing::device_env(tmp, "srv");
  env.insert(env.end(), {"KORVEL_UPDATE_HOST=localhost", "KORVEL_TEST_UPDATE_KEY=" + release.key_file().string(),
                         "KORVEL_TEST_UPDATE_CA=" + release.server.ca_file().string(),
                         "KORVEL_TEST_UPDATE_PORT=" + std::to_string(release.server.port()),
                         "KORVEL_TEST_UPDATE_PAUSE_MS=0"});
  const fs::path data = tmp / "srv";
  testing::ServerProgram server(program, tmp, {"--headless", "--data-dir", data.string()}, "srv", env);
  ASSERT_TRUE(server.stderr_has("link: в сети")) << server.err();
  auto api = testing::ApiClient::connect(data);
  ASSERT_TRUE(api) << api.error().long_text();
  auto state = api->call(Json{{"type", "update_state"}}, "update");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["waiting"], (Json{{"guests", 0}, {"devices", 0}}));
  ASSERT_TRUE(api->send(Json{{"type", "update_check"}}));

  auto code = server.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(code) << server.err();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(testing::read_file(program), artefact);
  EXPECT_EQ(fs::file_size(app / "korvel-server.old"), original_size);
  EXPECT_FALSE(fs::exists(app / "korvel-server.new"));
  EXPECT_NE(server.err().find("обновление: программа заменена — служба перезапускается"), std::string::npos);
  const std::string journal = testing::read_file(data / "journal.jsonl");
  EXPECT_NE(journal.find("Доступна версия 1.0.10"), std::string::npos);
  EXPECT_NE(journal.find("Установка версии 1.0.10"), std::string::npos);
  auto replaced = testing::run_program({program.string()});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, "korvel-server 1.0.10\n");
}

}  // namespace
}  // namespace korvel
