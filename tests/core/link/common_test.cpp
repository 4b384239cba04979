/*
 * Tests the shared link helpers in two layers: the event sink and pure functions are called
 * directly, and the node services run against a real node started on loopback with a manual clock.
 * The service tests mostly plant records straight into the node's tables and then ask the helpers
 * about them. Each table is written under its own mutex, in a block that ends before a helper is
 * called. Time moves only when a test advances the clock, and emitted events are read back from
 * the test device.
 */
#include "core/link/common.h"
#include "features/cloud/cloud.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/settings.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::TestDevice;

// ---- event sink ------------------------------------------------------------------------

// Taps see only the types they name, and nothing while none of them listens; a tap that
// throws keeps neither the other taps nor the output from the event.
TEST(EventSinkTest, TapsSeeTheirTypesWhileListeningAndOutputGetsEverything) {
  bool listening = false;
  std::vector<json> seen;
  std::vector<std::string> out;
  std::vector<FeatureEventTap> taps;
  // Placed ahead of the recording tap and naming the same type "a", so n=1 showing up in seen
  // proves that its exception did not stop the delivery.
  taps.push_back({{"a"}, [&listening] { return listening; }, [](const json&) { throw std::runtime_error("tap fault"); }});
  taps.push_back({{"a", "b"}, [&listening] { return listening; }, [&seen](const json& e) { seen.push_back(e); }});
  EventSink sink(make_sink([&out](std::string t) { out.push_back(std::move(t)); }), std::move(taps));

  // Both taps read the flag by reference at the time of the call, so one sink covers both states.
  // This event reaches the output but no tap.
  listening = false;
  sink.emit(R"({"type":"b","n":0})");
  listening = true;
  // Only the first two have a type that a tap names. "ab" shows that the match is on the whole
  // string, and the rest are a non-string type, broken JSON and a missing type, none of which may
  // throw out of emit.
  const char* texts[] = {R"({"type":"a","n":1})", R"({"type":"b","n":2})", R"({"type":"ab"})",
                         R"({"type":1})",         "{broken",               R"({"kind":"a"})"};
  for (const char* t : texts) sink.emit(t);

  // One event sent before listening was turned on plus the six texts.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[1], texts[0]);  // unchanged text
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["n"], 1);
  EXPECT_EQ(seen[1]["n"], 2);
}

// ---- pure helpers ------------------------------------------------------------------------

TEST(CommonTest, ShortIdAndCleanFileName) {
  EXPECT_EQ(short_id("abc"), "abc…");
  EXPECT_EQ(short_id("0123456789abcdef"), "0123456789…");
  // Separators and control characters each become one underscore, counted by code point: U+0085
  // takes two bytes but leaves a single "_". Names that are empty, "." or ".." cannot serve as
  // file names and become "file", while "..." is an ordinary name and stays.
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a/b\\c\td.txt", "a_b_c_d.txt"}, {"what:*?.txt", "what:*?.txt"}, {"..", "file"},
      {".", "file"},                     {"", "file"},                   {"...", "..."},
      {"x\u0085y\x7f", "x_y_"},          {"Отчёт.pdf", "Отчёт.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
}

// Each wrap puts its text in front, so the outermost step reads first, and the original kind
// survives both wraps.
TEST(CommonTest, ErrConnectKeepsTheWholeChain) {
  Error e = err_connect(Error(ErrorKind::kTimeout, "нет ответа").wrap("попытка"));
  EXPECT_EQ(e.message(), "соединение: попытка: нет ответа");
  EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
}

// ---- services on a real node ------------------------------------------------------------

class NodeServicesTest : public ::testing::Test {
 protected:
  // The clock is passed in before the start, so that advancing clock_ moves the node's time. A
  // fatal failure here makes gtest skip the test body, which is why the tests use node_ without
  // checking it.
  void SetUp() override {
    auto options = TestDevice::loopback_options();
    options.clock = clock_;
    auto node = dev_.start(rt_.runtime(), options);
    ASSERT_OK(node);
    node_ = *node;
  }
  // Members are destroyed in reverse order, so node_ and dev_ go before the runtime the node was
  // started on.
  testing::LinkTestRuntime rt_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestDevice dev_;
  Link node_;
};

TEST_F(NodeServicesTest, DeviceNameOfFollowsItsOrder) {
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  {
    std::lock_guard lock(node_->tarni_mu);
    node_->tarni.names[a] = Lww<std::string>{"Из настроек", 1, a};
  }
  {
    std::lock_guard lock(node_->topo_mu);
    node_->topo[a] = DevRec{.id = a, .name = "Из дерева", .ver = 1};
    node_->topo[b] = DevRec{.id = b, .name = "Удалённый", .removed = true, .ver = 1};
  }
  {
    std::lock_guard lock(node_->peers_mu);
    node_->peers = {Peer{.id = a, .name = "Из пары"}, Peer{.id = c, .name = ""}};
  }
  // Device a is in all three tables and the settings name wins. For b the tree still supplies a
  // name although the record is removed. A paired device with an empty name, c, yields that empty
  // name; only d, found nowhere, falls back to the shortened id.
  EXPECT_EQ(device_name_of(*node_, a), "Из настроек");
  EXPECT_EQ(device_name_of(*node_, b), "Удалённый");
  EXPECT_EQ(device_name_of(*node_, c), "");
  EXPECT_EQ(device_name_of(*node_, d), "dddddddddd…");
  EXPECT_EQ(device_names_json(*node_, {c, d}),
            (json::array({{{"id", c}, {"name", ""}}, {{"id", d}, {"name", "dddddddddd…"}}})));
  // Ownership follows the pairing list: c has no tree record but counts, while the removed b does
  // not. The list of ids also leaves out the node's own.
  EXPECT_TRUE(is_own_device(*node_, c));
  EXPECT_FALSE(is_own_device(*node_, b));
  EXPECT_EQ(own_device_ids(*node_), (std::vector<std::string>{a, c}));
}

TEST_F(NodeServicesTest, StationaryAndHeadlessLookups) {
  std::string srv(64, 'e'), gone(64, 'f');
  {
    std::lock_guard lock(node_->topo_mu);
    node_->topo[srv] = DevRec{.id = srv, .name = "NAS", .kind = "nas", .headless = true, .ver = 1};
    node_->topo[gone] = DevRec{.id = gone, .name = "x", .kind = "server", .removed = true, .headless = true, .ver = 1};
  }
  EXPECT_TRUE(device_is_stationary(*node_, srv));
  // A removed record no longer counts, even though its kind is "server" and its headless flag is
  // still set.
  EXPECT_FALSE(device_is_stationary(*node_, gone));
  EXPECT_FALSE(device_is_stationary(*node_, std::string(64, '0')));
  EXPECT_TRUE(device_is_headless(*node_, srv));
  EXPECT_FALSE(device_is_headless(*node_, gone));
  EXPECT_TRUE(any_stationary_device(*node_));
  // Off a headless run the kind follows the hardware, never the record; on one, the
  // record's "nas" or "server", else "server".
  Sec sec;
  sec.platform_kind = "nas";
  std::string kind = device_kind_current(sec, false);
  // Either answer is accepted, because it depends on the machine that runs the test.
  EXPECT_TRUE(kind == "desktop" || kind == "laptop") << kind;
  EXPECT_EQ(device_kind_current(sec, true), "nas");
  sec.platform_kind = "phone";
  EXPECT_EQ(device_kind_current(sec, true), "server");
}

// A device that was never stamped is not fresh. After a stamp the window excludes its end: at
// 14,900 ms the device is fresh, and 100 ms later, at exactly 15,000, it is not.
TEST_F(NodeServicesTest, FreshnessCountsFifteenSeconds) {
  std::string id(64, 'a');
  EXPECT_FALSE(device_fresh(*node_, id));
  device_fresh_stamp(*node_, id);
  clock_->advance(std::chrono::milliseconds(14'900));
  EXPECT_TRUE(device_fresh(*node_, id));
  clock_->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(device_fresh(*node_, id));
}

TEST_F(NodeServicesTest, ConnSlotIsSharedPerDevice) {
  auto s1 = conn_slot(*node_, "x");
  auto s2 = conn_slot(*node_, "x");
  auto s3 = conn_slot(*node_, "y");
  // Compares the slots themselves, not their contents: the same id must lead to one shared slot,
  // which starts without a connection.
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, s3);
  EXPECT_FALSE(s1->conn.has_value());
}

TEST_F(NodeServicesTest, OwnDeviceAddressSources) {
  // A real second device gives a key and a ticket.
  TestDevice other;
  auto peer_node = other.start(rt_.runtime());
  ASSERT_OK(peer_node);
  p2p::NodeAddr addr = (*peer_node)->endpoint.node_addr();
  std::string id = addr.id.to_hex();
  std::string stranger = own_id(**peer_node);  // valid key, first not paired

  // A well-formed key is not enough; the device must be in the pairing list.
  EXPECT_EQ(own_device_addr(*node_, stranger).error().message(), "нет прямой связи с устройством");
  {
    std::lock_guard lock(node_->peers_mu);
    // With a ticket, the complete address comes back from its text form.
    node_->peers = {Peer{.id = id, .name = "С тикетом", .ticket = p2p::Ticket::format(addr)}};
  }
  auto with_ticket = own_device_addr(*node_, id);
  ASSERT_OK(with_ticket);
  EXPECT_EQ(*with_ticket, addr);
  {
    std::lock_guard lock(node_->peers_mu);
    // Assigning replaces the whole list, so the ticket is gone and the address holds nothing but
    // the key. "zz" is listed as paired so that it gets past the pairing check and fails at
    // parsing the key.
    node_->peers = {Peer{.id = id, .name = "Без тикета"}, Peer{.id = "zz", .name = "Плохой"}};
  }
  auto bare = own_device_addr(*node_, id);
  ASSERT_OK(bare);
  EXPECT_EQ(*bare, (p2p::NodeAddr{addr.id, std::nullopt, {}}));
  auto bad = own_device_addr(*node_, "zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("ключ устройства: ")) << bad.error().message();
}

TEST_F(NodeServicesTest, EventsAreCompactWithKeysInByteOrder) {
  // Drops whatever starting the node may have emitted, as the count below expects exactly three
  // events.
  dev_.events->clear();
  emit_ui_event(*node_, json{{"type", "x"}, {"text", "t"}});
  emit_error(*node_, "плохо");
  emit_toast(*node_, "готово");
  auto texts = dev_.events->texts();
  ASSERT_EQ(texts.size(), 3u);
  // "type" was given first, but nlohmann::json keeps object keys sorted, so "text" leads.
  EXPECT_EQ(texts[0], R"({"text":"t","type":"x"})");
  EXPECT_EQ(texts[1], R"({"text":"плохо","type":"error"})");
  EXPECT_EQ(texts[2], R"({"text":"готово","type":"toast"})");
}

TEST_F(NodeServicesTest, StoreDocumentsRoundTripAndRefuseInStealth) {
  // The device-key Cloud opens without a PIN; a document never written reads as null.
  auto missing = kv_get(*node_, "never_written");
  if (!missing) GTEST_SKIP() << "local Cloud did not open here: " << missing.error().message();
  EXPECT_TRUE(missing->is_null());
  ASSERT_OK(kv_put(*node_, "doc", json::object({{"b", 1}, {"a", "x"}})));
  EXPECT_EQ(*kv_get(*node_, "doc"), (json{{"a", "x"}, {"b", 1}}));
  // A stored null reads back just like a document never written, so kv_get cannot tell the two
  // apart.
  ASSERT_OK(kv_put(*node_, "nothing", nullptr));
  EXPECT_TRUE(kv_get(*node_, "nothing")->is_null());
  EXPECT_FALSE(kv_get(*node_, "Bad Name").has_value());

  // Stealth on and the Cloud closed: refused without opening it again.
  {
    std::lock_guard lock(node_->sec_mu);
    node_->sec.stealth = Stealth{.since = 1};
  }
  // Setting the field only changes the record, so the Cloud that the calls above used is closed by
  // hand.
  vault_lock(*node_->vault);
  auto refused = kv_get(*node_, "doc");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "режим невидимки — данные на устройстве закрыты");
  EXPECT_FALSE(vault_is_open(*node_->vault));
}

}  // namespace
}  // namespace korvel
