// Three own devices, each a korvel-server of its own on 127.0.0.1, driven through their
// local APIs as the browser extension and the window would: the first device's tabs
// reach the two others, which list them.
#include <gtest/gtest.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/json.h"
#include "tests/features/tabs/tabs_pictures.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

bool file_has(const std::filesystem::path& file, const std::vector<std::string>& texts,
              std::chrono::seconds limit = 60s) {
  return testing::eventually([&] {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    const std::string text = testing::read_file(file);
    return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return text.find(t) != std::string::npos; });
  }, limit);
}

TEST(TabsServersTest, TabsOfOneDeviceAreListedOnAnother) {
  testing::TempDir tmp;
  ServerDevice l(tmp, "l"), d1(tmp, "d1"), d2(tmp, "d2");
  ASSERT_OK(testing::pair_devices(l, d1));
  ASSERT_OK(testing::pair_devices(l, d2));
  const std::string id_l = l.id(), id_d1 = d1.id(), id_d2 = d2.id();
  // The laptop counts both as storage devices once their records reached it.
  ASSERT_TRUE(file_has(l.dir() / "link_topo.json", {id_d1, id_d2}));

  auto api_l = ApiClient::connect(l.dir());
  ASSERT_OK(api_l);
  const std::string png = testing::picture(32, 32, ".png");
  ASSERT_OK(api_l->send({{"type", "tabs_op"}, {"op", {{"op", "open"}, {"id", 0}, {"url", "https://a.example/"}}}}));
  ASSERT_OK(api_l->send({{"type", "tabs_op"},
                         {"op", {{"op", "update"}, {"id", 0}, {"favicons", Json::array({{{"data", base64_encode(png)}}})}}}}));
  for (const ServerDevice* d : {&d1, &d2})
    ASSERT_TRUE(file_has(d->dir() / "link_tabs2.json", {id_l, "https://a.example/", blake3_hex(png)})) << d->dir();
  EXPECT_TRUE(std::filesystem::exists(d2.dir() / "tabs_blobs" / blake3_hex(png)));

  auto api_d2 = ApiClient::connect(d2.dir());
  ASSERT_OK(api_d2);
  auto sets = api_d2->call({{"type", "tabs_sets"}, {"for", "w"}}, "tabs", 60s);
  ASSERT_TRUE(sets) << Json(api_d2->seen()).dump();
  EXPECT_EQ((*sets)["from"], "cloud");
  bool listed = false;
  for (const auto& s : (*sets)["sets"])
    if (s["device"] == id_l && s["tabs"].size() == 1 && s["tabs"][0]["url"] == "https://a.example/") listed = true;
  EXPECT_TRUE(listed) << sets->dump();
}

}  // namespace
}  // namespace korvel
