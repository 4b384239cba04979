// A laptop and a desktop as two separate server programs on 127.0.0.1.

#include <fstream>

#include <gtest/gtest.h>

#include "base/blake3.h"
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

using testing::device_cloud;

// The files of a Cloud folder, without the lock by which its server holds the folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename() != ".korvel-cloud.lock") out.push_back(e.path().filename().string());
  }
  return out;
}

bool has_partial(const fs::path& dir) {
  for (const auto& n : names_in(dir)) {
    if (n.ends_with(".part")) return true;
  }
  return false;
}

// A partial file of fewer than `below` bytes is growing in `dir`.
bool has_partial_below(const fs::path& dir, uintmax_t below) {
  for (const auto& n : names_in(dir)) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(dir / n, ec);
    if (n.ends_with(".part") && !ec && size < below) return true;
  }
  return false;
}

// Both devices up and paired; the laptop keeps its Cloud on the desktop.
class TwoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(testing::start_laptop_and_desktop(tmp_, laptop_, desktop_));
    desktop_id_ = desktop_->id();
  }
  void save_on_laptop(const fs::path& file) {
    auto api = ApiClient::connect(laptop_->dir());
    ASSERT_OK(api);
    ASSERT_OK(api->send(json{{"type", "cloud_share"}, {"paths", json::array({file.string()})}}));
  }
  fs::path outbox() const { return laptop_->dir() / "cloud_outbox"; }

  TempDir tmp_;
  std::unique_ptr<ServerDevice> laptop_, desktop_;
  std::string desktop_id_;
};

TEST_F(TwoDevicesTest, SavedWhileTheDesktopIsDownArrivesWhenItComesBack) {
  desktop_->kill();
  const fs::path src = tmp_.path() / "report.pdf";
  testing::write_file(src, std::string(500'000, 'r'));
  save_on_laptop(src);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(outbox() / "report.pdf"); }, 60s)) << laptop_->program().err();
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(laptop_->dir() / "cloud_outbox.json").find("report.pdf") != std::string::npos; },
      60s));
  ASSERT_TRUE(testing::eventually(
      [&] {
        return laptop_->journal().find("«report.pdf» — в очереди Облака (ждёт компьютер, сервер или NAS)") !=
               std::string::npos;
      },
      30s));

  // The outbox outlives the laptop's restart.
  laptop_->restart();
  ASSERT_TRUE(laptop_->wait_online()) << laptop_->program().err();
  EXPECT_TRUE(fs::exists(outbox() / "report.pdf"));
  EXPECT_NE(testing::read_file(laptop_->dir() / "cloud_outbox.json").find("report.pdf"), std::string::npos);

  auto api = ApiClient::connect(laptop_->dir());
  ASSERT_OK(api);
  desktop_->restart();
  ASSERT_TRUE(desktop_->wait_online()) << desktop_->program().err();
  // The transfer's own event tells the window that the file reached the desktop.
  auto delivered = api->wait_event("link", 180s, [](const json& e) {
    return e.value("kind", "") == "file" && e.value("name", "") == "report.pdf" && e.value("state", "") == "delivered";
  });
  ASSERT_TRUE(delivered) << laptop_->program().err();
  EXPECT_EQ((*delivered)["cloud"], true);
  EXPECT_EQ((*delivered)["peer"], desktop_id_);
  const fs::path placed = device_cloud(tmp_, "desktop") / "report.pdf";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(placed) && !fs::exists(outbox() / "report.pdf"); }, 180s))
      << laptop_->program().err();
  EXPECT_EQ(testing::read_file(placed), testing::read_file(src));
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::read_file(laptop_->dir() / "cloud_outbox.json").find("report.pdf") == std::string::npos; },
      30s));
  const std::string journal = laptop_->journal();
  EXPECT_NE(journal.find("Очередь Облака: «report.pdf» → «"), std::string::npos);
  EXPECT_NE(journal.find("(Облако)"), std::string::npos);
  EXPECT_NE(desktop_->journal().find("Получен «report.pdf» от «"), std::string::npos);
}

TEST_F(TwoDevicesTest, PushCutByAKilledReceiverIsSentAgainWhole) {
  const fs::path src = tmp_.path() / "big.bin";
  {
    std::string block(1 << 20, '\0');
    std::ofstream out(src, std::ios::binary);
    for (int i = 0; i < 192; ++i) {
      for (size_t j = 0; j < block.size(); j += 8) block[j] = static_cast<char>(i * 31 + j / 8);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const fs::path cloud = device_cloud(tmp_, "desktop");
  save_on_laptop(src);
  // Killed while the partial file grows, well before its end, so that the push cannot
  // complete between the look and the kill.
  ASSERT_TRUE(testing::eventually([&] { return has_partial_below(cloud, 64u << 20); }, 120s)) << laptop_->program().err();
  desktop_->kill();
  EXPECT_FALSE(fs::exists(cloud / "big.bin"));
  EXPECT_TRUE(fs::exists(outbox() / "big.bin"));

  desktop_->restart();
  ASSERT_TRUE(desktop_->wait_online()) << desktop_->program().err();
  // The cut run's partial file goes too; the wait covers it, as it may go just after.
  ASSERT_TRUE(testing::eventually(
      [&] { return fs::exists(cloud / "big.bin") && !fs::exists(outbox() / "big.bin") && !has_partial(cloud); }, 240s))
      << laptop_->program().err();
  auto want = blake3_file(src), got = blake3_file(cloud / "big.bin");
  ASSERT_OK(want);
  ASSERT_OK(got);
  EXPECT_EQ(*want, *got);
  EXPECT_EQ(names_in(cloud), std::vector<std::string>{"big.bin"});
}

}  // namespace
}  // namespace korvel
