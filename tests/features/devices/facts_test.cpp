#include "platform/os/device_facts.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/own_record.h"
#include "core/link/tarni.h"
#include "features/devices/devices.h"
#include "tests/features/devices/devices_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A sysfs and procfs tree of plain files.
struct FakeSys {
  testing::TempDir dir;
  fs::path sys() const { return dir.path() / "sys"; }
  fs::path proc() const { return dir.path() / "proc"; }
  fs::path dev() const { return dir.path() / "dev"; }
  SysfsFacts facts() const { return SysfsFacts(sys(), proc(), dev()); }
  void supply(const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [k, v] : files) put(sys() / "class/power_supply" / name / k, v + "\n");
  }
  void route(const std::string& rows) {
    put(proc() / "net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + rows);
  }
  void iface(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::create_directories(sys() / "class/net" / name);
    for (const auto& [k, v] : files) put(sys() / "class/net" / name / k, v);
  }
};

TEST(SysfsFactsTest, PowerSupplies) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> supplies;
    PowerSupplyReading want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {false, std::nullopt, false}},
      {"battery on mains",
       {{"BAT0", {{"type", "Battery"}, {"capacity", "57"}, {"status", "Discharging"}}},
        {"AC", {{"type", "Mains"}, {"online", "1"}}}},
       {true, 57, true}},
      {"battery off mains",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "80"}}}},
       {true, 80, false}},
      {"unknown charge is no reading", {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}}, {true, std::nullopt, false}},
      {"charge beyond 100 is no reading", {{"BAT0", {{"type", "Battery"}, {"capacity", "255"}}}}, {true, std::nullopt, false}},
      {"no mains supply: status decides", {{"BAT1", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}}}, {true, 100, true}},
      {"a mouse battery is not the system's",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "30"}}}},
       {false, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    FakeSys fake;
    for (const auto& [name, files] : c.supplies) fake.supply(name, files);
    EXPECT_EQ(fake.facts().power(), c.want) << c.what;
  }
}

TEST(SysfsFactsTest, CountsPrimaryCaptureNodes) {
  FakeSys fake;
  EXPECT_EQ(fake.facts().cameras(), 0u);
  put(fake.sys() / "class/video4linux/video0/index", "0\n");
  put(fake.sys() / "class/video4linux/video1/index", "1\n");  // the metadata node of the same camera
  put(fake.sys() / "class/video4linux/video2/index", "0\n");
  put(fake.sys() / "class/video4linux/v4l-subdev0/index", "0\n");
  EXPECT_EQ(fake.facts().cameras(), 2u);
}

TEST(SysfsFactsTest, LinkOfTheDefaultRoute) {
  struct Case {
    const char* what;
    std::string routes;
    std::map<std::string, std::map<std::string, std::string>> ifaces;
    const char* want;
  };
  const std::string eth = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string wlan = "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  const std::string wlan_first = "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n";
  const std::string lan_only = "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::map<std::string, std::map<std::string, std::string>> both = {
      {"eth0", {{"type", "1\n"}}}, {"wlan0", {{"type", "1\n"}, {"wireless/.keep", ""}}}};
  const std::vector<Case> cases = {
      {"no route table", "", {}, "unknown"},
      {"ethernet", eth, {{"eth0", {{"type", "1\n"}}}}, "wired"},
      {"lowest metric wins", eth + wlan_first, both, "wifi"},
      {"higher metric loses", eth + wlan, both, "wired"},
      {"modem", "wwan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       {{"wwan0", {{"type", "65534\n"}, {"uevent", "DEVTYPE=wwan\nINTERFACE=wwan0\n"}}}}, "cellular"},
      {"no default route", lan_only, {{"eth0", {{"type", "1\n"}}}}, "unknown"},
      {"interface missing", eth, {}, "unknown"},
  };
  for (const auto& c : cases) {
    FakeSys fake;
    if (!c.routes.empty()) fake.route(c.routes);
    for (const auto& [name, files] : c.ifaces) fake.iface(name, files);
    EXPECT_EQ(fake.facts().default_route_link(), c.want) << c.what;
  }
}

// A node reading a fake tree: the facts, the own record's card and state, and the
// overrides that "device_state" sets.
class DeviceFactsNodeTest : public testing::LinkHarness {};

TEST_F(DeviceFactsNodeTest, FakeTreeFeedsFactsAndTheOverrideWins) {
  FakeSys fake;
  fake.supply("BAT0", {{"type", "Battery"}, {"capacity", "64"}, {"status", "Discharging"}});
  fake.supply("AC", {{"type", "Mains"}, {"online", "0"}});
  put(fake.sys() / "class/video4linux/video0/index", "0\n");
  fake.route("wlp2s0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  fake.iface("wlp2s0", {{"type", "1\n"}, {"phy80211/name", "phy0\n"}});
  DevicesOptions o = testing::MemoryDevices().options();
  o.facts = std::make_shared<SysfsFacts>(fake.sys(), fake.proc(), fake.dev());
  testing::TestDevice& d = device("Ноутбук", testing::devices_options(o));
  LinkNode& node = *d.node;

  HwFacts f = hw_probe(node);
  EXPECT_TRUE(f.has_battery);
  EXPECT_TRUE(f.camera);
  EXPECT_EQ(f.link, "wifi");
  EXPECT_FALSE(f.model.has_value());
  EXPECT_EQ(hw_link_kind(node), "wifi");
  EXPECT_EQ(battery_state(node), (Battery{64, false}));
  EXPECT_EQ(battery_text(node), "аккумулятор 64 %, от сети: нет");

  refresh_own_record(d.node);
  auto own = [&] {
    std::lock_guard lock(node.topo_mu);
    return node.topo.at(own_id(node));
  };
  ASSERT_TRUE(own().hw.has_value());
  EXPECT_EQ(own().hw->link, "wifi");
  EXPECT_EQ(own().state->battery, 64);

  // The reported values win over the system's; the card keeps the probed link.
  battery_report(node, true, 150, true);
  hw_set_link_override(node, "cellular");
  EXPECT_EQ(battery_state(node), (Battery{100, true}));
  EXPECT_EQ(battery_text(node), "аккумулятор 100 %, заряжается, от сети: да");
  EXPECT_EQ(hw_link_kind(node), "cellular");
  EXPECT_EQ(live_status(node).value("every", 0), 30000);
  refresh_own_record(d.node);
  EXPECT_EQ(own().state->battery, 100);
  EXPECT_TRUE(own().state->charging);
  EXPECT_EQ(own().hw->link, "wifi");

  // A report without a battery and an unknown link text give the system's readings back.
  battery_report(node, false, 0, false);
  hw_set_link_override(node, "ethernet");
  EXPECT_EQ(battery_state(node), (Battery{64, false}));
  EXPECT_EQ(hw_link_kind(node), "wifi");
}

TEST_F(DeviceFactsNodeTest, FactsAreKeptForTwoMinutes) {
  testing::MemoryDevices mem;
  mem.facts->set({false, std::nullopt, false}, 0, "wired");
  testing::TestDevice& d = device("Стол", testing::devices_options(mem.options()));
  EXPECT_EQ(hw_probe(*d.node).link, "wired");
  mem.facts->set({true, 50, false}, 1, "wifi");
  clock_->advance(std::chrono::seconds(119));
  EXPECT_EQ(hw_probe(*d.node).link, "wired");
  clock_->advance(std::chrono::seconds(1));
  HwFacts f = hw_probe(*d.node);
  EXPECT_EQ(f.link, "wifi");
  EXPECT_TRUE(f.camera);
  // The battery itself is read fresh each time.
  EXPECT_EQ(battery_state(*d.node), (Battery{50, false}));
}

// A battery whose charge the system does not know stands at the unknown mark, which the
// cap reads as full; no battery gives no reading.
TEST_F(DeviceFactsNodeTest, AnUnknownChargeReadsFull) {
  testing::MemoryDevices mem;
  mem.facts->set({true, std::nullopt, true}, 0, "wired");
  testing::TestDevice& d = device("Ноутбук", testing::devices_options(mem.options()));
  EXPECT_EQ(battery_state(*d.node), (Battery{100, true}));
  EXPECT_EQ(battery_text(*d.node), "аккумулятор 100 %, заряжается, от сети: да");
  mem.facts->set({false, std::nullopt, false}, 0, "wired");
  EXPECT_EQ(battery_state(*d.node), std::nullopt);
  EXPECT_EQ(battery_text(*d.node), "аккумулятора нет");
}

TEST_F(DeviceFactsNodeTest, PlaceAndNetworkKindInSharedSettings) {
  testing::MemoryDevices mem;
  testing::TestDevice& d = device("Стол", testing::devices_options(mem.options()));
  const std::string me = own_id(*d.node);
  refresh_own_record(d.node);
  EXPECT_OK(hw_set_place(d.node, me, " de "));
  EXPECT_EQ(tarni_settings(*d.node).places.at(me).value.country, "DE");
  for (const char* bad : {"D1", "DEU"}) {
    auto s = hw_set_place(d.node, me, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "код страны — две латинские буквы (ISO 3166)");
  }
  auto unknown = hw_set_place(d.node, std::string(64, 'a'), "FR");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "нет такого устройства");
  EXPECT_OK(hw_set_place(d.node, me, ""));
  EXPECT_EQ(tarni_settings(*d.node).places.at(me).value.country, "");

  const std::string net = lan_net_id("00112233445566778899aabbccddeeff", "Дом");
  EXPECT_EQ(net.size(), 16u);
  EXPECT_NE(net, lan_net_id("ffeeddccbbaa99887766554433221100", "Дом"));
  auto wrong = lan_set_kind(d.node, net.substr(0, 15), "bogus", "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "сеть не определена");
  auto kind = lan_set_kind(d.node, net, "bogus", "");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "неизвестный тип подключения");
  EXPECT_OK(lan_set_kind(d.node, net, "unknown", "   "));
  EXPECT_TRUE(tarni_settings(*d.node).lans.contains(net));
  EXPECT_OK(lan_set_kind(d.node, net, "router", "  " + std::string(50, 'x') + " "));
  EXPECT_EQ(tarni_settings(*d.node).lans.at(net).value.name, std::string(40, 'x'));
}

}  // namespace
}  // namespace korvel
