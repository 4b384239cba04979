// Two korvel-server programs on 127.0.0.1 paired as own devices: a name given to the
// second device on the first reaches it while it runs, and is taken at its next start
// when it was off.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

// Sends "link_rename" from `api` until the device is known there (the pairing's device
// records may still be on their way), within 60 s.
bool rename_from(ApiClient& api, const std::string& id, const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + testing::scaled(60s);
  while (std::chrono::steady_clock::now() < end) {
    if (!api.send({{"type", "link_rename"}, {"id", id}, {"name", name}})) return false;
    auto refused = api.wait_event("error", 1s);
    if (!refused) return true;
    if ((*refused)["text"] != "нет такого устройства") return false;
  }
  return false;
}

TEST(SharedServersTest, ANameReachesTheOtherDeviceOnLineOrAtItsNextStart) {
  testing::TempDir tmp;
  ServerDevice first(tmp, "first"), second(tmp, "second");
  ASSERT_OK(testing::pair_devices(first, second));
  auto api1 = ApiClient::connect(first.dir());
  auto api2 = ApiClient::connect(second.dir());
  ASSERT_OK(api1);
  ASSERT_OK(api2);
  const std::string id2 = second.id();

  ASSERT_TRUE(rename_from(*api1, id2, " Кухня ")) << first.program().err();
  auto state = api2->wait_event("state", 60s, [](const Json& e) { return e["device_name"] == "Кухня"; });
  EXPECT_TRUE(state) << second.program().err();

  // Off line, the second device takes the new name once it is back.
  second.kill();
  ASSERT_TRUE(rename_from(*api1, id2, "Зал"));
  // The new name is kept on the first device before the second comes back: a rename the
  // first has not taken in yet when the second is back is the on-line case above.
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::error_code ec;
        const auto file = first.dir() / "link_tarni.json";
        return std::filesystem::exists(file, ec) && testing::read_file(file).find("Зал") != std::string::npos;
      },
      60s))
      << first.program().err();
  second.restart();
  ASSERT_TRUE(second.wait_online(60s)) << second.program().err();
  // The name arrives either with the settings the first hands over when they meet, or,
  // when the first had not yet seen the second go and its rename reached the restarted
  // program, with that rename: either way the second now calls itself «Зал».
  auto back = ApiClient::connect(second.dir());
  ASSERT_OK(back);
  EXPECT_TRUE(testing::eventually(
      [&] {
        if (!back->send({{"type", "get_state"}})) return false;
        auto named = back->wait_event("state", 2s);
        return named && (*named)["device_name"] == "Зал";
      },
      60s))
      << second.program().err();
}

}  // namespace
}  // namespace korvel
