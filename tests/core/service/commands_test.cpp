#include "core/service/commands.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/link/feature.h"
#include "features/famcloud/famcloud.h"
#include "features/security/security.h"
#include "host/features.h"
#include "tests/support/command_index.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

std::vector<std::string> golden_lines(const std::filesystem::path& file) {
  std::istringstream in(testing::read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> lines_of(std::span<const CommandRow> rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(describe_command(row));
  return out;
}

std::string name_of(const std::string& line) { return line.substr(0, line.find(" | ")); }

// Each golden file under commands/ belongs to one span of rows: the service's, the link
// kernel's, or a feature's by its name.
std::map<std::string, std::span<const CommandRow>> row_sources() {
  std::map<std::string, std::span<const CommandRow>> out{{"service", service_command_rows()},
                                                         {"link", link_command_rows()}};
  for (const auto& f : host_features()) out.emplace(std::string(f->name()), f->command_rows());
  return out;
}

std::filesystem::path golden_dir() { return testing::testdata_dir() / "commands"; }

const CommandIndex& host_index() {
  static const std::shared_ptr<const CommandIndex> index = testing::host_command_index();
  return *index;
}

// Every golden file is written by hand from its rows; each span must match its file line
// by line, and every span has a file.
TEST(CommandTableTest, EachSourceMatchesItsGolden) {
  auto sources = row_sources();
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir())) {
    if (entry.path().extension() != ".golden") continue;
    const std::string name = entry.path().stem().string();
    files.insert(name);
    ASSERT_TRUE(sources.contains(name)) << "no rows for " << entry.path();
    auto golden = golden_lines(entry.path());
    auto table = lines_of(sources.at(name));
    ASSERT_EQ(table.size(), golden.size()) << name;
    for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(table[i], golden[i]) << name << " row " << i;
  }
  for (const auto& [name, rows] : sources) EXPECT_TRUE(files.contains(name)) << "no golden file for " << name;
}

// The dispatcher's index is the union of the goldens, sorted by name.
TEST(CommandTableTest, IndexJoinsTheGoldens) {
  std::vector<std::string> expected;
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir())) {
    if (entry.path().extension() != ".golden") continue;
    for (auto& line : golden_lines(entry.path())) expected.push_back(std::move(line));
  }
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return name_of(a) < name_of(b); });
  std::vector<std::string> got;
  for (const CommandRow* row : host_index().rows()) got.push_back(describe_command(*row));
  EXPECT_EQ(got, expected);
}

TEST(CommandTableTest, NamesAreUniqueAndFound) {
  const CommandIndex& index = host_index();
  std::set<std::string_view> names;
  for (const CommandRow* row : index.rows()) {
    EXPECT_TRUE(names.insert(row->name).second) << row->name;
    EXPECT_EQ(index.find(row->name), row);
  }
  EXPECT_EQ(names.size(), index.rows().size());
  // The family Cloud's rows are rows like any other; only a name under its prefix that is
  // no row is handed to the feature whole.
  for (const CommandRow& row : famcloud_feature()->command_rows()) {
    EXPECT_TRUE(row.name.starts_with("fc_")) << row.name;
    EXPECT_EQ(index.find(row.name), &row) << row.name;
  }
  EXPECT_EQ(famcloud_feature()->command_rows().size(), 16u);
  EXPECT_EQ(index.find("fc_nonsense"), nullptr);
  EXPECT_TRUE(index.claimed_by_prefix("fc_nonsense"));
  EXPECT_EQ(index.find("GET_STATE"), nullptr);
  EXPECT_EQ(index.find("get_state "), nullptr);
  EXPECT_EQ(index.find(""), nullptr);
}

// A name stands once: two rows of one name stop the build of the index, whichever spans
// they come from.
TEST(CommandTableTest, ANameGivenTwiceFailsTheIndex) {
  static const std::vector<CommandRow> twice = {{"get_state", Gate::kBoth, BeforeLink::kNone, {}}};
  std::vector<std::span<const CommandRow>> spans{twice};
  auto dup = CommandIndex::build(spans);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "команда «get_state» задана дважды");

  auto rows = command_rows_of(host_features());
  rows.push_back(security_feature()->command_rows());
  dup = CommandIndex::build(rows);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "команда «link_lock» задана дважды");

  // A feature that gives a name another feature already has.
  static const std::vector<CommandRow> landed = {{"comm_chat", Gate::kBoth, BeforeLink::kShort, {}}};
  rows = command_rows_of(host_features());
  rows.push_back(landed);
  dup = CommandIndex::build(rows);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "команда «comm_chat» задана дважды");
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
  for (const CommandRow* row : host_index().rows()) {
    if (row->gate == Gate::kLockOpen) got_lock.insert(row->name);
    if (row->gate == Gate::kStealthOpen) got_stealth.insert(row->name);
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
  auto got = read_arg(c.arg_spec, Json::parse(c.command));
  ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
  EXPECT_EQ(*got, c.expected) << c.what;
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
        ReaderCase{"list skips others", {"ids", ArgKind::kTextList, 10}, R"({"ids":["a",1,"b",null]})",
                   V(Strings{"a", "b"})},
        ReaderCase{"list not array", {"ids", ArgKind::kTextList, 10}, R"({"ids":"a"})", V(Strings{})},
        ReaderCase{"list limit counts strings", {"msgs", ArgKind::kTextList, 2},
                   R"({"msgs":[1,"a",2,"b","c"]})", V(Strings{"a", "b"})},
        ReaderCase{"list without a limit reads nothing", {"ids", ArgKind::kTextList}, R"({"ids":["a"]})",
                   V(Strings{})},
        ReaderCase{"path", {"path", ArgKind::kPath}, R"({"path":"/home/u/a b.txt"})",
                   V(std::string("/home/u/a b.txt"))},
        ReaderCase{"path missing", {"path", ArgKind::kPath}, R"({"path":7})", V(std::string())},
        ReaderCase{"path empty", {"path", ArgKind::kPath}, R"({"path":""})", V(std::string())},
        ReaderCase{"paths skip others", {"paths", ArgKind::kPathList, 3}, R"({"paths":["/a",1,"/b"]})",
                   V(Strings{"/a", "/b"})},
        ReaderCase{"paths at the limit", {"paths", ArgKind::kPathList, 2}, R"({"paths":["/a","/b"]})",
                   V(Strings{"/a", "/b"})},
        ReaderCase{"paths not array", {"paths", ArgKind::kPathList, 2}, R"({"paths":"/a"})", V(Strings{})},
        ReaderCase{"pairs keep every item", {"items", ArgKind::kPairsName, 3},
                   R"({"items":[{"name":"n","device":"d"},5,{"name":1}]})",
                   V(Pairs{{"d", "n"}, {"", ""}, {"", ""}})},
        ReaderCase{"pairs not array", {"items", ArgKind::kPairsName, 3}, R"({"items":{}})", V(Pairs{})},
        ReaderCase{"optional pairs absent", {"items", ArgKind::kOptPairsId, 3}, R"({"items":{}})", V()},
        ReaderCase{"optional pairs", {"items", ArgKind::kOptPairsId, 3},
                   R"({"items":[{"id":"i","device":"d"}]})", V(Pairs{{"d", "i"}})},
        ReaderCase{"value missing", {"data", ArgKind::kValue}, R"({})", V(Json())},
        ReaderCase{"value copied", {"data", ArgKind::kValue}, R"({"data":{"a":[1]}})",
                   V(Json::parse(R"({"a":[1]})"))}),
    [](const auto& info) {
      std::string n;
      for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

struct RefusalCase {
  const char* what;
  ArgSpec arg_spec;
  Json command;
  const char* answer;
};

// A list over its limit or a path that is not a full local one refuses the command: the
// path would be taken against the server's own folder, cut at the NUL byte, or the one
// command would fan out into unbounded work.
TEST(ArgReaderTest, RefusesWhatTheRowDoesNotTake) {
  Json many = Json::array();
  for (int i = 0; i < 4; ++i) many.push_back(fmt::format("/f{}", i));
  Json pairs = Json::array();
  for (int i = 0; i < 4; ++i) pairs.push_back(Json{{"device", "d"}, {"name", "n"}});
  const std::vector<RefusalCase> cases = {
      {"relative path", {"path", ArgKind::kPath}, Json{{"path", "../../etc/passwd"}},
       "путь «../../etc/passwd» не полный: нужен путь от корня («/…»)"},
      {"bare name", {"path", ArgKind::kPath}, Json{{"path", "a.txt"}},
       "путь «a.txt» не полный: нужен путь от корня («/…»)"},
      {"NUL in a path", {"path", ArgKind::kPath}, Json{{"path", std::string("/tmp/a\0.txt", 10)}},
       "в пути есть нулевой байт"},
      {"relative path in a list", {"paths", ArgKind::kPathList, 5}, Json{{"paths", {"/a", "b"}}},
       "путь «b» не полный: нужен путь от корня («/…»)"},
      {"NUL in a list", {"paths", ArgKind::kPathList, 5}, Json{{"paths", {std::string("/a\0b", 4)}}},
       "в пути есть нулевой байт"},
      // Every element counts, texts or not: the limit bounds what the command hands on.
      {"paths over the limit", {"paths", ArgKind::kPathList, 3}, Json{{"paths", many}},
       "слишком много элементов в «paths»: 4 (не больше 3)"},
      {"pairs over the limit", {"items", ArgKind::kPairsName, 3}, Json{{"items", pairs}},
       "слишком много элементов в «items»: 4 (не больше 3)"},
      {"optional pairs over the limit", {"items", ArgKind::kOptPairsId, 3}, Json{{"items", pairs}},
       "слишком много элементов в «items»: 4 (не больше 3)"},
  };
  for (const auto& c : cases) {
    auto got = read_arg(c.arg_spec, c.command);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.answer) << c.what;
  }
}

// Every list reader of every row has a limit; every path a command takes is read as one.
TEST(CommandTableTest, EveryListHasALimitAndPathsAreReadAsPaths) {
  for (const CommandRow* row : host_index().rows()) {
    for (const ArgSpec& a : row->args) {
      const bool list = a.kind == ArgKind::kTextList || a.kind == ArgKind::kPathList ||
                        a.kind == ArgKind::kPairsName || a.kind == ArgKind::kOptPairsId;
      if (list) {
        EXPECT_GT(a.def, 0) << row->name << " " << a.key;
      }
      if (a.key == "path" || a.key == "paths") {
        EXPECT_TRUE(a.kind == ArgKind::kPath || a.kind == ArgKind::kPathList) << row->name;
      }
    }
  }
}

TEST(CommandArgsTest, GettersFollowTheRow) {
  const CommandIndex& index = host_index();
  const CommandRow* row = index.find("comm_rcpt");
  ASSERT_NE(row, nullptr);
  Json msgs = Json::array();
  for (int i = 0; i < 600; ++i) msgs.push_back(fmt::format("m{}", i));
  msgs.insert(msgs.begin(), 42);
  CommandArgs args = read_command_args(*row, Json{{"type", "comm_rcpt"}, {"msgs", msgs}, {"id", "c1"}}).value();
  ASSERT_EQ(args.list("msgs").size(), 500u);
  EXPECT_EQ(args.list("msgs").front(), "m0");
  EXPECT_EQ(args.list("msgs").back(), "m499");
  EXPECT_EQ(args.text("id"), "c1");
  EXPECT_EQ(args.text("what"), "");
  // A key the row does not read is a programming fault, never an empty value.
  EXPECT_THROW((void)args.text("ids"), std::logic_error);
  EXPECT_THROW((void)args.flag("read"), std::logic_error);
}

}  // namespace
}  // namespace korvel
