#include "core/service/commands.h"

#include <limits>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

std::vector<std::string> golden_lines() {
  std::istringstream in(testing::read_file(testing::testdata_dir() / "commands.golden"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> table_lines() {
  std::vector<std::string> out;
  for (const auto& row : command_table()) out.push_back(describe_command(row));
  for (const auto& row : family_cloud_commands()) out.push_back(describe_command(row));
  return out;
}

// The golden file is written by hand from the command tables; every row of the code must
// match its line, in the same order, and there must be exactly 232 of them.
TEST(CommandTableTest, MatchesGoldenTable) {
  auto golden = golden_lines();
  auto table = table_lines();
  ASSERT_EQ(golden.size(), 232u);
  ASSERT_EQ(table.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(table[i], golden[i]) << "row " << i;
}

TEST(CommandTableTest, NamesAreUniqueAndFound) {
  std::set<std::string_view> names;
  for (const auto& row : command_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(find_command(row.name), &row);
    EXPECT_FALSE(row.name.starts_with("fc_")) << row.name;
  }
  EXPECT_EQ(names.size(), 216u);
  for (const auto& row : family_cloud_commands()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(find_command(row.name), nullptr) << row.name;
  }
  EXPECT_EQ(find_command("GET_STATE"), nullptr);
  EXPECT_EQ(find_command("get_state "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

// The gate lists stand in the dispatcher's frame apart from the area tables; both must agree.
TEST(CommandTableTest, GateListsMatchTheFrame) {
  const std::set<std::string_view> lock_open = {
      "core_status", "get_state",    "link_state",   "link_ping",      "unlock",
      "pin_setup",   "ui_active",    "ui_focus",     "app_resume",     "notify_shown",
      "diag_add",    "logs_open",    "logs_close",   "logs_clear",     "logs_verbose",
      "proxy_state", "browser_info", "journal_add",  "device_kind",    "notify_pull",
      "wake_token",  "transfer_state", "transfer_pause", "transfer_cancel", "device_state",
      "power_event", "screen",       "live_pulse",   "track_point",    "trip_state"};
  const std::set<std::string_view> stealth_open = {"stealth_pin",  "file_picked",
                                                   "stealth_state", "stealth_asks",
                                                   "stealth_request", "stealth_location"};
  ASSERT_EQ(lock_open.size(), 30u);
  std::set<std::string_view> got_lock, got_stealth;
  for (const auto& row : command_table()) {
    if (row.gate == Gate::kLockOpen) got_lock.insert(row.name);
    if (row.gate == Gate::kStealthOpen) got_stealth.insert(row.name);
  }
  EXPECT_EQ(got_lock, lock_open);
  EXPECT_EQ(got_stealth, stealth_open);
}

struct ReaderCase {
  const char* what;
  ArgSpec arg_spec;
  const char* command;
  CommandArgs::Value expected;
};

class ArgReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ArgReaderTest, Reads) {
  const auto& c = GetParam();
  EXPECT_EQ(read_arg(c.arg_spec, Json::parse(c.command)), c.expected) << c.what;
}

using V = CommandArgs::Value;
using Strings = std::vector<std::string>;
using Pairs = std::vector<DevicePair>;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Readers, ArgReaderTest,
    ::testing::Values(
        ReaderCase{"text", {"id", ArgKind::kText}, R"({"id":" a "})", V(std::string(" a "))},
        ReaderCase{"text of a number", {"id", ArgKind::kText}, R"({"id":5})", V(std::string())},
        ReaderCase{"text of a non-object", {"id", ArgKind::kText}, R"([1,2])", V(std::string())},
        ReaderCase{"optional text absent", {"day", ArgKind::kOptText}, R"({"day":1})", V()},
        ReaderCase{"optional text", {"day", ArgKind::kOptText}, R"({"day":""})", V(std::string())},
        ReaderCase{"flag default true", {"on", ArgKind::kFlag, 1}, R"({})", V(true)},
        ReaderCase{"flag default false", {"on", ArgKind::kFlag, 0}, R"({"on":"true"})", V(false)},
        ReaderCase{"flag given", {"on", ArgKind::kFlag, 1}, R"({"on":false})", V(false)},
        ReaderCase{"optional flag absent", {"all", ArgKind::kOptFlag}, R"({"all":1})", V()},
        ReaderCase{"count", {"w", ArgKind::kCount, 0}, R"({"w":640})", V(uint64_t{640})},
        ReaderCase{"count negative", {"w", ArgKind::kCount, 7}, R"({"w":-1})", V(uint64_t{7})},
        ReaderCase{"count fraction", {"w", ArgKind::kCount, 7}, R"({"w":2.0})", V(uint64_t{7})},
        ReaderCase{"count text", {"w", ArgKind::kCount, 7}, R"({"w":"5"})", V(uint64_t{7})},
        ReaderCase{"count huge", {"w", ArgKind::kCount, 0}, R"({"w":18446744073709551615})",
                   V(kU64Max)},
        ReaderCase{"battery absent", {"battery", ArgKind::kOptCount}, R"({"battery":-3})", V()},
        ReaderCase{"battery 150", {"battery", ArgKind::kOptCount}, R"({"battery":150})",
                   V(uint64_t{150})},
        ReaderCase{"ceiling clamped", {"down_kbps", ArgKind::kOptCount32},
                   R"({"down_kbps":5000000000})", V(uint64_t{4294967295})},
        ReaderCase{"ceiling negative", {"down_kbps", ArgKind::kOptCount32}, R"({"down_kbps":-1})", V()},
        ReaderCase{"ceiling text", {"down_kbps", ArgKind::kOptCount32}, R"({"down_kbps":"100"})", V()},
        ReaderCase{"cols 0", {"cols", ArgKind::kTermSize, 80}, R"({"cols":0})", V(uint64_t{1})},
        ReaderCase{"cols 5000", {"cols", ArgKind::kTermSize, 80}, R"({"cols":5000})", V(uint64_t{1000})},
        ReaderCase{"rows missing", {"rows", ArgKind::kTermSize, 24}, R"({})", V(uint64_t{24})},
        ReaderCase{"port 65535", {"port", ArgKind::kPort, 22}, R"({"port":65535})", V(uint64_t{65535})},
        ReaderCase{"port 0", {"port", ArgKind::kPort, 22}, R"({"port":0})", V(uint64_t{22})},
        ReaderCase{"port 70000", {"port", ArgKind::kPort, 22}, R"({"port":70000})", V(uint64_t{22})},
        ReaderCase{"turn -90", {"by", ArgKind::kSigned}, R"({"by":-90})", V(int64_t{-90})},
        ReaderCase{"turn 90.5", {"by", ArgKind::kSigned}, R"({"by":90.5})", V(int64_t{0})},
        ReaderCase{"turn beyond i64", {"by", ArgKind::kSigned}, R"({"by":9223372036854775808})",
                   V(int64_t{0})},
        ReaderCase{"number integer", {"lat", ArgKind::kOptNumber}, R"({"lat":55})", V(55.0)},
        ReaderCase{"number fraction", {"lon", ArgKind::kOptNumber}, R"({"lon":37.6})", V(37.6)},
        ReaderCase{"number text", {"lon", ArgKind::kOptNumber}, R"({"lon":"37"})", V()},
        ReaderCase{"list skips others", {"ids", ArgKind::kTextList}, R"({"ids":["a",1,"b",null]})",
                   V(Strings{"a", "b"})},
        ReaderCase{"list not array", {"ids", ArgKind::kTextList}, R"({"ids":"a"})", V(Strings{})},
        ReaderCase{"list limit counts strings", {"msgs", ArgKind::kTextList, 2},
                   R"({"msgs":[1,"a",2,"b","c"]})", V(Strings{"a", "b"})},
        ReaderCase{"pairs keep every item", {"items", ArgKind::kPairsName},
                   R"({"items":[{"name":"n","device":"d"},5,{"name":1}]})",
                   V(Pairs{{"d", "n"}, {"", ""}, {"", ""}})},
        ReaderCase{"pairs not array", {"items", ArgKind::kPairsName}, R"({"items":{}})", V(Pairs{})},
        ReaderCase{"optional pairs absent", {"items", ArgKind::kOptPairsId}, R"({"items":{}})", V()},
        ReaderCase{"optional pairs", {"items", ArgKind::kOptPairsId},
                   R"({"items":[{"id":"i","device":"d"}]})", V(Pairs{{"d", "i"}})},
        ReaderCase{"value missing", {"data", ArgKind::kValue}, R"({})", V(Json())},
        ReaderCase{"value copied", {"data", ArgKind::kValue}, R"({"data":{"a":[1]}})",
                   V(Json::parse(R"({"a":[1]})"))}),
    [](const auto& info) {
      std::string n;
      for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(CommandArgsTest, GettersFollowTheRow) {
  const CommandRow* row = find_command("comm_rcpt");
  ASSERT_NE(row, nullptr);
  Json msgs = Json::array();
  for (int i = 0; i < 600; ++i) msgs.push_back(fmt::format("m{}", i));
  msgs.insert(msgs.begin(), 42);
  CommandArgs args = read_command_args(*row, Json{{"type", "comm_rcpt"}, {"msgs", msgs}, {"id", "c1"}});
  ASSERT_EQ(args.list("msgs").size(), 500u);
  EXPECT_EQ(args.list("msgs").front(), "m0");
  EXPECT_EQ(args.list("msgs").back(), "m499");
  EXPECT_EQ(args.text("id"), "c1");
  EXPECT_EQ(args.text("what"), "");
}

}  // namespace
}  // namespace korvel
