#include "core/link/link_state.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/settings.h"
#include "features/proxy/proxy.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::TestDevice;

// The joined gateways as the test names them.
class GatewayNamesStandIn final : public JoinedGatewayNames {
 public:
  std::optional<std::string> name(LinkNode&, std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = names_.find(std::string(id));
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }
  void join(std::string id, std::string name) {
    std::lock_guard lock(mu_);
    names_[std::move(id)] = std::move(name);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> names_;
};

class LinkStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = dev_.start(rt_.runtime(), testing::with_stand_in<JoinedGatewayNames>(gateways_));
    ASSERT_OK(node);
    node_ = *node;
    me_ = own_id(*node_);
  }
  testing::LinkTestRuntime rt_;
  const std::shared_ptr<GatewayNamesStandIn> gateways_ = std::make_shared<GatewayNamesStandIn>();
  TestDevice dev_;
  Link node_;
  std::string me_;
};

TEST_F(LinkStateTest, OnlyThisDeviceAndTombstones) {
  std::string gone(64, 'c');
  {
    std::lock_guard lock(node_->topo_mu);
    node_->topo[me_] = DevRec{.id = me_, .name = "Я", .kind = "desktop", .ver = 1};
    node_->topo[gone] = DevRec{.id = gone, .name = "Старый", .removed = true, .ver = 1};
  }
  json ev = link_state_json(*node_);
  EXPECT_EQ(ev["type"], "link");
  EXPECT_EQ(ev["kind"], "state");
  EXPECT_EQ(ev["id"], me_);
  ASSERT_EQ(ev["devices"].size(), 1u);
  EXPECT_EQ(ev["devices"][0]["me"], true);
  // No relay in the endpoint's report: not on line, whatever its own addresses.
  EXPECT_EQ(ev["online"], false);

  json status = link_status_text(*node_);
  EXPECT_TRUE(status["devices"].empty());
  EXPECT_EQ(status["id"], me_.substr(0, 10) + "…");
  EXPECT_TRUE(status["relay"].empty());
  EXPECT_EQ(status["route"], "напрямую");
  EXPECT_EQ(status["socks_port"], proxy_credentials(*node_).port);
}

TEST_F(LinkStateTest, LansPlacesAndStorage) {
  {
    std::lock_guard lock(node_->tarni_mu);
    node_->tarni.lans["0123456789abcdef"] = Lww<LanInfo>{};
    node_->tarni.places["dev1"] = Lww<Place>{Place{"DE"}, 1, "x"};
    node_->tarni.places["dev2"] = Lww<Place>{Place{""}, 1, "x"};
    node_->tarni.storage = Lww<StorageSetting>{StorageSetting{"mirror", ""}, 1, "x"};
    node_->tarni.notify_files = Lww<bool>{true, 1, "x"};
  }
  json ev = link_state_json(*node_);
  EXPECT_EQ(ev["lans"], (json{{"0123456789abcdef", {{"kind", ""}, {"name", ""}}}}));
  EXPECT_EQ(ev["places"], (json{{"dev1", {{"country", "DE"}}}}));
  EXPECT_EQ(ev["storage"]["mirror_copies"], 2);
  EXPECT_EQ(ev["storage"]["mode"], "mirror");
  EXPECT_EQ(ev["storage"]["notify_files"], true);
  // The event names this device's Cloud folder; the stored document does not.
  EXPECT_EQ(ev["storage"]["folder"], node_->cloud_dir.string());
  EXPECT_FALSE(link_storage_json(*node_).contains("folder"));

  {
    std::lock_guard lock(node_->tarni_mu);
    node_->tarni.storage.value.mode = "weird";
  }
  EXPECT_EQ(link_storage_json(*node_)["mode"], "auto");
}

// "preselect" is "mirror" only when the choice asks for two or more copies; a choice that
// names one device gives its id, also in the mirror mode with one candidate.
TEST_F(LinkStateTest, PreselectNamesTheOneTargetOrMirror) {
  const std::string a(64, 'a'), b(64, 'b');
  const bool here = this_device_is_stationary(*node_);
  {
    std::lock_guard lock(node_->topo_mu);
    node_->topo[a] = DevRec{.id = a, .name = "А", .kind = "nas", .ver = 1};
    node_->topo[b] = DevRec{.id = b, .name = "Б", .kind = "server", .ver = 1};
  }
  const struct {
    const char* what;
    StorageSetting setting;
    std::vector<std::string> peers;
    std::string preselect;
  } cases[] = {
      {"mirror, this device alone", {"mirror", ""}, {}, here ? me_ : ""},
      {"mirror, one more candidate", {"mirror", ""}, {a}, here ? "mirror" : a},
      {"mirror, two more candidates", {"mirror", ""}, {a, b}, "mirror"},
      {"default on one of them", {"default", b}, {a, b}, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(node_->peers_mu);
      node_->peers.clear();
      for (const auto& id : c.peers) node_->peers.push_back(Peer{.id = id, .name = id.substr(0, 1)});
    }
    {
      std::lock_guard lock(node_->tarni_mu);
      node_->tarni.storage = Lww<StorageSetting>{c.setting, 2, "x"};
    }
    EXPECT_EQ(link_storage_json(*node_)["preselect"], c.preselect);
  }
}

TEST_F(LinkStateTest, StorageFileIsRewrittenOnlyWhenItsTextChanges) {
  auto path = dev_.data() / "link_storage.json";
  publish_link_state(*node_);
  std::string text = testing::read_file(path);
  EXPECT_EQ(text, json::parse(text).dump());  // compact, keys sorted
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  size_t events = dev_.events->of("link", "state").size();
  publish_link_state(*node_);
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(dev_.events->of("link", "state").size(), events + 1);  // the event goes out again

  testing::write_file(path, "edited by hand");
  publish_link_state(*node_);
  EXPECT_EQ(testing::read_file(path), text);
}

TEST_F(LinkStateTest, RouteTexts) {
  std::string via(64, 'd');
  {
    std::lock_guard lock(node_->sec_mu);
    node_->sec.gw = "gw-that-is-gone";
  }
  EXPECT_EQ(link_status_text(*node_)["route"], "шлюз ");
  // The joined gateways are a feature's; the kernel asks the one it published.
  gateways_->join("gw-that-is-gone", "Дача");
  gateways_->join("other", "Город");
  EXPECT_EQ(link_status_text(*node_)["route"], "шлюз Дача");
  {
    std::lock_guard lock(node_->sec_mu);
    node_->sec.gw.clear();
    node_->sec.via = via;
  }
  {
    std::lock_guard lock(node_->peers_mu);
    node_->peers = {Peer{.id = via, .name = "Сервер"}};
  }
  EXPECT_EQ(link_status_text(*node_)["route"], "Сервер");
}

// A relay that is configured but not reached (nothing listens on its port): it is listed
// in the status with " (нет связи)", and the listed relay makes the link "online".
TEST(LinkStateRelayTest, ListedRelayWithoutConnectionCountsAsOnline) {
  testing::LinkTestRuntime rt;
  TestDevice dev;
  auto options = TestDevice::loopback_options();
  const std::string relay = "https://127.0.0.1:9/";
  options.relay_url = std::optional<std::string>(relay);
  auto node = dev.start(rt.runtime(), options);
  ASSERT_OK(node);
  ASSERT_EQ((*node)->endpoint.relay_report().size(), 1u);
  ASSERT_FALSE((*node)->endpoint.relay_report()[0].connected);

  EXPECT_EQ(link_status_text(**node)["relay"], (json::array({relay + " (нет связи)"})));
  EXPECT_EQ(link_state_json(**node)["online"], true);
  // The event sent at the end of link start says the same.
  auto events = dev.events->of("link", "state");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["online"], true);
}

}  // namespace
}  // namespace korvel
