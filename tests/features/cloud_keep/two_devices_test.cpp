// A tablet with a local Cloud and a desktop, as two separate server programs on 127.0.0.1.
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::ApiClient;
using testing::ServerDevice;
using testing::TempDir;

std::string journal_text(const ServerDevice& d) {
  std::error_code ec;
  if (!fs::exists(d.dir() / "journal.jsonl", ec)) return "";
  return testing::read_file(d.dir() / "journal.jsonl");
}

// A file saved on the tablet while it knows no storage device stays in its local Cloud;
// once the desktop is paired the file moves there and only its record stays behind.
TEST(KeepTwoDevicesTest, TabletFilesMoveToTheDesktopOncePaired) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "tablet");
  testing::write_file(tmp.path() / "tablet" / "device_kind", "tablet");
  ServerDevice tablet(tmp, "tablet", testing::separate_home_env(tmp, "tablet"), false);
  ServerDevice desktop(tmp, "desktop", testing::separate_home_env(tmp, "desktop"));
  ASSERT_TRUE(tablet.wait_online()) << tablet.program().err();
  ASSERT_TRUE(desktop.wait_online()) << desktop.program().err();

  const fs::path src = tmp.path() / "holiday.jpg";
  testing::write_file(src, std::string(300'000, 'j'));
  {
    auto api = ApiClient::connect(tablet.dir());
    ASSERT_OK(api);
    ASSERT_OK(api->send(json{{"type", "cloud_share"}, {"paths", json::array({src.string()})}}));
    ASSERT_TRUE(tablet.program().stderr_has("tarni: «holiday.jpg» (300000 байт) — в локальном Облаке", 60s))
        << tablet.program().err();
    // The saved logins of a fresh local Cloud: an empty list, no error.
    auto logins = api->call(json{{"type", "logins_list"}}, "tarni", 20s);
    ASSERT_TRUE(logins);
    EXPECT_EQ((*logins)["kind"], "logins");
    EXPECT_TRUE((*logins)["items"].empty());
    EXPECT_FALSE(logins->contains("error"));
  }

  ASSERT_OK(testing::pair_devices(tablet, desktop));
  const fs::path moved = desktop.dir() / "cloud" / "holiday.jpg";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(moved) && fs::file_size(moved) == 300'000; }, 120s))
      << tablet.program().err();
  EXPECT_EQ(testing::read_file(moved), std::string(300'000, 'j'));
  ASSERT_TRUE(testing::eventually(
      [&] { return journal_text(tablet).find("«holiday.jpg» перенесён из Облака этого устройства на «") != std::string::npos; },
      60s));
  // The tablet's content file is gone; the files folder of its local Cloud holds nothing.
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::error_code ec;
        const fs::path files = tablet.dir() / "tarni_local" / "files";
        return !fs::exists(files, ec) || fs::is_empty(files, ec);
      },
      30s));
}

}  // namespace
}  // namespace korvel
