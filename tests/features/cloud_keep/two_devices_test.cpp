// A laptop with a local Cloud and a desktop, as two separate server programs on 127.0.0.1.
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

// A browser download kept in the laptop's local Cloud moves to the desktop that keeps the
// laptop's Cloud; only its record stays behind, and the downloads list says where it went.
TEST(KeepTwoDevicesTest, DownloadsMoveToTheDesktop) {
  TempDir tmp;
  std::unique_ptr<ServerDevice> laptop_ptr, desktop_ptr;
  ASSERT_OK(testing::start_laptop_and_desktop(tmp, laptop_ptr, desktop_ptr, /*laptop_headless=*/false));
  ServerDevice& laptop = *laptop_ptr;
  ServerDevice& desktop = *desktop_ptr;

  auto api = ApiClient::connect(laptop.dir());
  ASSERT_OK(api);
  // The saved logins of a fresh local Cloud: an empty list, no error.
  ASSERT_OK(api->send(json{{"type", "logins_list"}}));
  auto logins = api->wait_event("tarni", 20s, [](const json& e) { return e.value("kind", "") == "logins"; });
  ASSERT_TRUE(logins);
  EXPECT_EQ((*logins)["kind"], "logins");
  EXPECT_TRUE((*logins)["items"].empty());
  EXPECT_FALSE(logins->contains("error"));

  const fs::path src = tmp.path() / "holiday.jpg";
  testing::write_file(src, std::string(300'000, 'j'));
  ASSERT_OK(api->send(json{{"type", "tarni_download"}, {"path", src.string()}, {"url", "https://x.test/h.jpg"},
                           {"name", "holiday.jpg"}, {"mime", "image/jpeg"}}));
  ASSERT_TRUE(laptop.program().stderr_has("tarni: «holiday.jpg» (300000 байт) — в локальном Облаке", 60s))
      << laptop.program().err();

  const fs::path moved = desktop.dir() / "cloud" / "holiday.jpg";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(moved) && fs::file_size(moved) == 300'000; }, 120s))
      << laptop.program().err();
  EXPECT_EQ(testing::read_file(moved), std::string(300'000, 'j'));
  ASSERT_TRUE(testing::eventually(
      [&] { return laptop.journal().find("«holiday.jpg» перенесён из Облака этого устройства на «") != std::string::npos; },
      60s));
  ASSERT_OK(api->send(json{{"type", "tarni_downloads"}}));
  auto list = api->wait_event("tarni", 20s, [](const json& e) { return e.value("kind", "") == "downloads"; });
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["items"].size(), 1u) << list->dump();
  EXPECT_EQ((*list)["items"][0]["local"], false);
  EXPECT_EQ((*list)["items"][0]["nodes"].size(), 1u);
  std::error_code ec;
  const fs::path files = laptop.dir() / "tarni_local" / "files";
  EXPECT_TRUE(!fs::exists(files, ec) || fs::is_empty(files, ec));
}

}  // namespace
}  // namespace korvel
