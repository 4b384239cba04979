// Typed command rows: the readers come from the argument struct's fields, in order and
// with the same text form as hand-written readers, and the handler receives every kind of
// argument filled in as the readers read it.
#include "core/service/typed_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

using Json = nlohmann::json;

// There is one member for each of the seventeen readers that fields() lists. The initial values
// here are not what a missing argument gives: cols starts at 0, yet its reader hands over 80.
struct AllArgs {
  std::string name, file;
  std::optional<std::string> note;
  bool on = false;
  std::optional<bool> maybe;
  uint64_t count = 0;
  std::optional<uint64_t> limit, small;
  uint64_t cols = 0, port = 0;
  int64_t shift = 0;
  std::optional<double> lat;
  std::vector<std::string> ids, files;
  std::vector<DevicePair> items;
  std::optional<std::vector<DevicePair>> picks;
  Json extra;
  // The order of this tuple, not of the members, is the order of the row's readers: file is
  // declared second but stands thirteenth here. The hand-written list in
  // ReadersMatchTheHandWrittenRow has to keep the same order, names, defaults and limits.
  static constexpr auto fields() {
    return std::tuple{arg::text("name", &AllArgs::name),           arg::opt_text("note", &AllArgs::note),
                      arg::flag("on", true, &AllArgs::on),         arg::opt_flag("maybe", &AllArgs::maybe),
                      arg::count("count", 7, &AllArgs::count),     arg::opt_count("limit", &AllArgs::limit),
                      arg::opt_count32("small", &AllArgs::small),  arg::term_size("cols", 80, &AllArgs::cols),
                      arg::port("port", &AllArgs::port),           arg::signed_int("shift", &AllArgs::shift),
                      arg::opt_number("lat", &AllArgs::lat),       arg::list("ids", &AllArgs::ids, 2),
                      arg::path("file", &AllArgs::file),           arg::paths("files", &AllArgs::files, 3),
                      arg::pairs_name("items", &AllArgs::items, 4), arg::opt_pairs_id("picks", &AllArgs::picks, 5),
                      arg::value("extra", &AllArgs::extra)};
  }
};

// The handler goes to typed_row as a template argument and can capture nothing, so take leaves its
// arguments here for run to pick up.
std::optional<AllArgs> received;
Status take(CommandCall&, const AllArgs& args) {
  received = args;
  return {};
}

Status take_plain(CommandCall&) { return {}; }

// Takes one command the whole way: read_command_args turns the JSON into values, then the row's
// handler fills an AllArgs from them and passes it to take.
AllArgs run(const CommandRow& row, const Json& command) {
  ServiceState state;
  const Result<CommandArgs> args = read_command_args(row, command);
  EXPECT_TRUE(args.has_value());
  // The ASSERT macros cannot be used in a function that returns a value, so a failed read is
  // recorded above and ends here, before *args is touched.
  if (!args) return AllArgs{};
  CommandCall call{state, row.name, command, *args, nullptr};
  // Cleared first, so a handler that does not reach take cannot pass with the values of an earlier
  // run.
  received.reset();
  EXPECT_TRUE(row.handler(call).has_value());
  EXPECT_TRUE(received.has_value());
  return received.value_or(AllArgs{});
}

TEST(TypedCommandTest, ReadersMatchTheHandWrittenRow) {
  using namespace rows;
  const CommandRow typed = typed_row<AllArgs, take>("all_args", kOpen, kShort);
  const CommandRow plain{
      "all_args",
      kOpen,
      kShort,
      {T("name"), OT("note"), F("on", true), OF("maybe"), C("count", 7), OC("limit"), OC32("small"), SZ("cols", 80),
       PORT("port"), INT("shift"), NUM("lat"), LIST("ids", 2), PATH("file"), PATHS("files", 3), PN("items", 4), OPI("picks", 5),
       V("extra")},
      take_plain};
  // The two rows have different handlers, so the descriptions can be equal only because the
  // handler plays no part in them.
  EXPECT_EQ(describe_command(typed), describe_command(plain));
}

TEST(TypedCommandTest, HandlerReceivesTheReadValues) {
  const CommandRow row = typed_row<AllArgs, take>("all_args", Gate::kBoth, BeforeLink::kNone);
  const AllArgs full = run(row, Json{{"name", "Фото"},
                                     {"note", "n"},
                                     {"on", false},
                                     {"maybe", true},
                                     {"count", 3},
                                     {"limit", 9},
                                     {"small", 5'000'000'000},
                                     {"cols", 5000},
                                     {"port", 2222},
                                     {"shift", -4},
                                     {"lat", 55.75},
                                     {"ids", {"a", 1, "b", "c"}},
                                     {"file", "/home/u/a b.txt"},
                                     {"files", {"/x", "/y", "/z"}},
                                     {"items", {{{"device", "d1"}, {"name", "f"}}}},
                                     {"picks", {{{"device", "d2"}, {"id", "7"}}}},
                                     {"extra", {{"k", 1}}}});
  EXPECT_EQ(full.name, "Фото");
  EXPECT_EQ(full.note, "n");
  EXPECT_FALSE(full.on);
  EXPECT_EQ(full.maybe, true);
  EXPECT_EQ(full.count, 3u);
  EXPECT_EQ(full.limit, 9u);
  // 5,000,000,000 does not fit in 32 bits and becomes the largest 32-bit value; it does not wrap
  // around to 705,032,704.
  EXPECT_EQ(full.small, 4'294'967'295u);
  // A terminal size is capped: 5000 becomes 1000.
  EXPECT_EQ(full.cols, 1000u);
  EXPECT_EQ(full.port, 2222u);
  EXPECT_EQ(full.shift, -4);
  EXPECT_EQ(full.lat, 55.75);
  // The number 1 is skipped without using up the limit of 2, so "b" is still taken and "c" is
  // dropped.
  EXPECT_EQ(full.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.file, "/home/u/a b.txt");
  EXPECT_EQ(full.files, (std::vector<std::string>{"/x", "/y", "/z"}));
  EXPECT_EQ(full.items, (std::vector<DevicePair>{{"d1", "f"}}));
  // The second half of a pair comes from "id" here, but from "name" for items.
  EXPECT_EQ(full.picks, (std::vector<DevicePair>{{"d2", "7"}}));
  EXPECT_EQ(full.extra, (Json{{"k", 1}}));

  // Missing or mistyped values give the readers' defaults.
  const AllArgs empty = run(row, Json{{"name", 5}, {"count", -1}, {"port", 0}, {"picks", "x"}});
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.file, "");
  EXPECT_EQ(empty.note, std::nullopt);
  EXPECT_TRUE(empty.on);
  EXPECT_EQ(empty.maybe, std::nullopt);
  // A negative number is no valid count, so -1 gives the default of 7, the same as a missing
  // value.
  EXPECT_EQ(empty.count, 7u);
  EXPECT_EQ(empty.limit, std::nullopt);
  EXPECT_EQ(empty.cols, 80u);
  // Port 0 is treated as no port and gives 22.
  EXPECT_EQ(empty.port, 22u);
  EXPECT_EQ(empty.shift, 0);
  EXPECT_EQ(empty.lat, std::nullopt);
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_TRUE(empty.items.empty());
  // A mistyped optional list stays unset, while the plain list items above comes out empty.
  EXPECT_EQ(empty.picks, std::nullopt);
  EXPECT_TRUE(empty.extra.is_null());
}

}  // namespace
}  // namespace korvel
