// The worked example of docs/local-api.md, run as it is against two real servers.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using korvel::testing::ServerDevice;
using korvel::testing::TempDir;

TEST(DocsExampleTest, PairSaveIntoTheOthersCloudAndReadItsJournal) {
  TempDir tmp;
  ServerDevice storage(tmp, "storage", korvel::testing::device_env(tmp, "storage"));
  ServerDevice laptop(tmp, "laptop", korvel::testing::device_env(tmp, "laptop"));
  ASSERT_TRUE(storage.wait_online()) << storage.program().err();
  ASSERT_TRUE(laptop.wait_online()) << laptop.program().err();
  const fs::path file = tmp / "note.txt";
  korvel::testing::write_file(file, "сохранено через локальный API\n");

  auto run = korvel::testing::run_program_status(
      {"python3", (fs::path(KORVEL_SOURCE_DIR) / "docs/examples/pair_and_save.py").string(), storage.dir().string(),
       laptop.dir().string(), file.string()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->out << storage.program().err() << laptop.program().err();
  EXPECT_NE(run->out.find("привязано, id сервера: " + storage.id().substr(0, 16)), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("журнал сервера: Получен «note.txt» от «"), std::string::npos) << run->out;
  // Without a home folder the storage server keeps its Cloud in its data directory.
  EXPECT_EQ(korvel::testing::read_file(storage.dir() / "cloud" / "note.txt"), korvel::testing::read_file(file));
}

}  // namespace
}  // namespace korvel
