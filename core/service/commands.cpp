/*
 * Lists the service's own commands, joins them with the rows of other modules into an index sorted
 * by name, and turns a command's JSON into typed arguments. CommandIndex::find gives the row for a
 * name, read_command_args reads one value for each argument the row declares, and the CommandArgs
 * getters hand those values out. The kind of an argument fixes which type is stored, and a getter
 * finds the value only if it asks for that same type. A value of the wrong JSON type falls back to
 * a default or to "absent"; only bad paths and overlong path or pair lists make reading fail.
 */
#include "core/service/commands.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

#include "core/service/command_handlers.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

using namespace rows;

// Rows without arguments name their handler directly; typed_row ties a handler to the struct its
// arguments are read into. The order of rows does not matter for lookup, since CommandIndex::build
// sorts them, but a name may occur only once.
std::vector<CommandRow> build_service_rows() {
  return {
      {"get_state", kOpen, kNone, {}, cmd_get_state},
      typed_row<BrowserInfoArgs, cmd_browser_info>("browser_info", kOpen, kNone),
      {"core_status", kOpen, kNone, {}, cmd_core_status},
      typed_row<DiagAddArgs, cmd_diag_add>("diag_add", kOpen, kNone),
      {"logs_open", kOpen, kNone, {}, cmd_logs_open},
      {"logs_close", kOpen, kNone, {}, cmd_logs_close},
      {"logs_clear", kOpen, kNone, {}, cmd_logs_clear},
      typed_row<LogsVerboseArgs, cmd_logs_verbose>("logs_verbose", kOpen, kNone),
      {"journal_open", kBoth, kNone, {}, cmd_journal_open},
      {"journal_close", kBoth, kNone, {}, cmd_journal_close},
      {"journal_clear", kBoth, kNone, {}, cmd_journal_clear},
      typed_row<JournalAddArgs, cmd_journal_add>("journal_add", kOpen, kNone),
      typed_row<QrFrameArgs, cmd_qr_frame>("qr_frame", kBoth, kNone),
  };
}

// Reading helpers. A key of another type reads as if it were missing.
using json::member_ptr;

// A non-negative JSON integer, by the strict reader's rules.
std::optional<uint64_t> count_of(const Json* v) {
  // Accepting null lets callers pass a missing key straight in and choose their own fallback.
  if (v == nullptr) return std::nullopt;
  auto c = json::read_unsigned(*v, "");
  if (!c) return std::nullopt;
  return *c;
}

// Extra items are cut off silently, and items that are not text are skipped without using up the
// limit: with limit 2, ["a", 5, "b", "c"] gives "a" and "b".
std::vector<std::string> string_items(const Json* v, size_t limit) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (out.size() >= limit) break;
    if (auto text = json::read_text(item, "")) out.push_back(std::move(*text));
  }
  return out;
}

// For list kinds `def` holds the limit. Zero or less admits no items; a plain cast would turn a
// negative value into a huge limit.
size_t limit_of(const ArgSpec& a) { return a.def > 0 ? static_cast<size_t>(a.def) : 0; }

// Refuses instead of cutting, so a handler never works on part of a list of paths or pairs.
Status check_count(const ArgSpec& a, size_t n) {
  if (n <= limit_of(a)) return {};
  return fail(ErrorKind::kLimit, "слишком много элементов в «{}»: {} (не больше {})", a.key, n, limit_of(a));
}

Result<std::vector<std::string>> path_items(const ArgSpec& a, const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  // The raw length counts, before items that are not text are dropped: with limit 2, ["/a", 5,
  // "/b"] is refused although it holds only two paths.
  TRY(check_count(a, v->size()));
  for (const Json& item : *v) {
    if (auto text = json::read_text(item, "")) {
      // One bad path fails the whole list. An empty string fails as well, since it does not start
      // with "/", unlike a single path argument, which may be empty.
      TRY(check_local_path(*text));
      out.push_back(std::move(*text));
    }
  }
  return out;
}

// Gives one pair for each array item, in the same order; a part that cannot be read becomes an
// empty string, so handlers must expect empty names.
Result<std::vector<DevicePair>> pair_items(const ArgSpec& a, const Json& array, std::string_view other) {
  TRY(check_count(a, array.size()));
  std::vector<DevicePair> out;
  out.reserve(array.size());
  for (const Json& item : array) {
    out.push_back({json::member_as<std::string>(item, "device").value_or(""),
                   json::member_as<std::string>(item, other).value_or("")});
  }
  return out;
}

std::string_view gate_word(Gate g) {
  switch (g) {
    case Gate::kLockOpen: return "open";
    case Gate::kStealthOpen: return "stealth";
    case Gate::kBoth: break;
  }
  return "-";
}

std::string_view before_word(BeforeLink b) {
  switch (b) {
    case BeforeLink::kNone: return "none";
    case BeforeLink::kSilent: return "silent";
    case BeforeLink::kShort: return "short";
    case BeforeLink::kLong: return "long";
    case BeforeLink::kWaits: return "waits";
    case BeforeLink::kHandler: break;
  }
  return "self";
}

// Spells how read_arg treats an argument: "?" marks one that may be absent, "=" shows a default
// and "<=" a list limit. A text list with `def` 50 gives "list<=50".
std::string reader_word(const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::kText: return "text";
    case ArgKind::kOptText: return "text?";
    case ArgKind::kFlag: return a.def != 0 ? "flag=true" : "flag=false";
    case ArgKind::kOptFlag: return "flag?";
    case ArgKind::kCount: return fmt::format("count={}", a.def);
    case ArgKind::kOptCount: return "count?";
    case ArgKind::kOptCount32: return "count32?";
    case ArgKind::kTermSize: return fmt::format("size={}", a.def);
    case ArgKind::kPort: return fmt::format("port={}", a.def);
    case ArgKind::kSigned: return "int=0";
    case ArgKind::kOptNumber: return "number?";
    case ArgKind::kTextList: return fmt::format("list<={}", a.def);
    case ArgKind::kPath: return "path";
    case ArgKind::kPathList: return fmt::format("paths<={}", a.def);
    case ArgKind::kPairsName: return fmt::format("pairs(name)<={}", a.def);
    case ArgKind::kOptPairsId: return fmt::format("pairs(id)?<={}", a.def);
    case ArgKind::kValue: return "value";
    case ArgKind::kCommand: return "command";
  }
  return "?";
}

// The getters that return references fall back to these, so the reference stays valid after the
// call.
const std::string kEmptyText;
const std::vector<std::string> kEmptyList;
const Json kNull;

}  // namespace

// Paths come from the pages, which know only full ones: a relative path would be taken
// against the server's own folder, and a NUL byte would cut the path the system sees.
Status check_local_path(std::string_view path) {
  // Checked first, so the message below only ever echoes a path without NUL bytes.
  if (path.find('\0') != std::string_view::npos) return fail(ErrorKind::kInvalid, "в пути есть нулевой байт");
  if (!path.starts_with('/')) {
    return fail(ErrorKind::kInvalid, "путь «{}» не полный: нужен путь от корня («/…»)", echo_cut(path));
  }
  return {};
}

std::span<const CommandRow> service_command_rows() {
  // Built once, on the first call, and kept until the program ends; CommandIndex stores pointers
  // to these rows.
  static const std::vector<CommandRow> rows = build_service_rows();
  return rows;
}

// The index keeps pointers to the rows, not copies, so the storage behind `rows` must outlive it
// and must not move.
Result<CommandIndex> CommandIndex::build(std::span<const std::span<const CommandRow>> rows,
                                         std::span<const std::string_view> prefixes) {
  auto by_name = [](const CommandRow* a, const CommandRow* b) { return a->name < b->name; };
  auto first_duplicate = [](const std::vector<const CommandRow*>& sorted) -> const CommandRow* {
    // Compares neighbours only, so it finds a repeated name only in a sorted list.
    auto it = std::adjacent_find(sorted.begin(), sorted.end(),
                                 [](const CommandRow* a, const CommandRow* b) { return a->name == b->name; });
    return it == sorted.end() ? nullptr : *it;
  };
  std::vector<const CommandRow*> real;
  // The service's own rows join the same check, so no other module can define "get_state" again.
  for (const CommandRow& row : service_command_rows()) real.push_back(&row);
  for (std::span<const CommandRow> span : rows) {
    for (const CommandRow& row : span) real.push_back(&row);
  }
  // This order serves both the duplicate check and the binary search in find.
  std::sort(real.begin(), real.end(), by_name);
  if (const CommandRow* dup = first_duplicate(real)) {
    return fail(ErrorKind::kInvalid, "команда «{}» задана дважды", dup->name);
  }
  CommandIndex index;
  index.rows_ = std::move(real);
  index.prefixes_.assign(prefixes.begin(), prefixes.end());
  return index;
}

// Looks at the prefixes alone, not at the rows, so the answer may be true for a name that find
// does not know. An empty prefix would claim every name.
bool CommandIndex::claimed_by_prefix(std::string_view name) const {
  return std::any_of(prefixes_.begin(), prefixes_.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

const CommandRow* CommandIndex::find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandRow* row, std::string_view n) { return row->name < n; });
  // The search stops at the first name not below the wanted one, which may be a different name:
  // among the service's own rows "log" lands on "logs_clear".
  if (it == rows_.end() || (*it)->name != name) return nullptr;
  return *it;
}

// The type of each returned value is a contract with the getters, and std::monostate means
// "absent". A new kind needs its case here, its word in reader_word and a getter that asks for the
// stored type.
Result<CommandArgs::Value> read_arg(const ArgSpec& arg_spec, const Json& command) {
  const Json* v = member_ptr(command, arg_spec.key);
  switch (arg_spec.kind) {
    case ArgKind::kText:
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    case ArgKind::kOptText:
      if (v != nullptr && v->is_string()) return v->get<std::string>();
      return std::monostate{};
    case ArgKind::kFlag:
      return v != nullptr && v->is_boolean() ? v->get<bool>() : arg_spec.def != 0;
    case ArgKind::kOptFlag:
      if (v != nullptr && v->is_boolean()) return v->get<bool>();
      return std::monostate{};
    case ArgKind::kCount:
      return count_of(v).value_or(static_cast<uint64_t>(arg_spec.def));
    case ArgKind::kOptCount:
      if (auto c = count_of(v)) return *c;
      return std::monostate{};
    case ArgKind::kOptCount32:
      // Larger counts are lowered, not refused: 5,000,000,000 becomes 4,294,967,295. The value
      // stays 64 bits wide, as opt_count expects.
      if (auto c = count_of(v)) return std::min<uint64_t>(*c, std::numeric_limits<uint32_t>::max());
      return std::monostate{};
    case ArgKind::kTermSize: {
      auto c = count_of(v);
      if (!c) return static_cast<uint64_t>(arg_spec.def);
      // A given size is pulled into range, 0 to 1 and 5000 to 1000, while the default above is
      // returned as it stands.
      return std::clamp<uint64_t>(*c, 1, 1000);
    }
    case ArgKind::kPort: {
      auto c = count_of(v);
      // A port out of range is replaced rather than clamped: 0 and 70000 both give 22.
      if (!c || *c == 0 || *c > 65535) return static_cast<uint64_t>(22);
      return *c;
    }
    case ArgKind::kSigned:
      if (v != nullptr) {
        if (auto i = json::read_signed(*v, "")) return *i;
      }
      // The explicit type matters: signed_int looks for an int64_t, and another integer type would
      // not be found.
      return int64_t{0};
    case ArgKind::kOptNumber:
      // Whole numbers count too, so 3 reads as 3.0; a number written as a string is absent.
      if (v != nullptr && v->is_number()) return v->get<double>();
      return std::monostate{};
    case ArgKind::kTextList:
      return string_items(v, limit_of(arg_spec));
    case ArgKind::kPath: {
      if (v == nullptr || !v->is_string()) return std::string();
      std::string path = v->get<std::string>();
      // An empty path passes unchecked and looks the same as a missing one, so handlers must deal
      // with "".
      if (!path.empty()) TRY(check_local_path(path));
      return path;
    }
    case ArgKind::kPathList:
      return TRY(path_items(arg_spec, v));
    case ArgKind::kPairsName:
      if (v != nullptr && v->is_array()) return TRY(pair_items(arg_spec, *v, "name"));
      // Here a missing list equals an empty one; the optional kind below keeps them apart, and
      // pairs() then returns nullopt.
      return std::vector<DevicePair>{};
    case ArgKind::kOptPairsId:
      if (v != nullptr && v->is_array()) return TRY(pair_items(arg_spec, *v, "id"));
      return std::monostate{};
    case ArgKind::kValue:
      // A missing key and an explicit null both read as JSON null.
      return v != nullptr ? *v : Json();
    case ArgKind::kCommand:
      return std::monostate{};  // the handler reads the command itself
  }
  return std::monostate{};
}

Result<CommandArgs> read_command_args(const CommandRow& row, const Json& command) {
  CommandArgs args;
  // Arguments are read in the row's order and the first failure ends the reading, so the caller
  // never gets a partly filled set.
  for (const ArgSpec& arg_spec : row.args) args.set(arg_spec.key, TRY(read_arg(arg_spec, command)));
  return args;
}

// Gives one line of name, gate, link word and arguments. Arguments "a" (optional text) and "b"
// (text list, limit 5) end it with "a:text? b:list<=5"; a row without any ends with "-".
std::string describe_command(const CommandRow& row) {
  std::string readers;
  for (const ArgSpec& a : row.args) {
    if (!readers.empty()) readers += ' ';
    readers += fmt::format("{}:{}", a.key, reader_word(a));
  }
  return fmt::format("{} | {} | {} | {}", row.name, gate_word(row.gate), before_word(row.before),
                     readers.empty() ? std::string_view("-") : readers);
}

const CommandArgs::Value* CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  // Every declared argument is stored, even when absent from the command, so this means that a
  // handler asks for a key its row does not list. It is a mistake in the code, not in the user's
  // input.
  throw std::logic_error(fmt::format("the row reads no argument «{}»", key));
}

// The reference points into this object, so it must not be kept longer than the arguments. A value
// stored as another type reads as empty text.
const std::string& CommandArgs::text(std::string_view key) const {
  const Value* v = find(key);
  const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr;
  return s != nullptr ? *s : kEmptyText;
}

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const Value* v = find(key);
  const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr;
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Absent becomes false here; a handler that must tell the two apart uses opt_flag.
bool CommandArgs::flag(std::string_view key) const { return opt_flag(key).value_or(false); }

std::optional<bool> CommandArgs::opt_flag(std::string_view key) const {
  const Value* v = find(key);
  const auto* b = v != nullptr ? std::get_if<bool>(v) : nullptr;
  if (b == nullptr) return std::nullopt;
  return *b;
}

// An absent optional count reads as 0, the same as a given 0; opt_count tells them apart.
uint64_t CommandArgs::count(std::string_view key) const { return opt_count(key).value_or(0); }

std::optional<uint64_t> CommandArgs::opt_count(std::string_view key) const {
  const Value* v = find(key);
  const auto* c = v != nullptr ? std::get_if<uint64_t>(v) : nullptr;
  if (c == nullptr) return std::nullopt;
  return *c;
}

int64_t CommandArgs::signed_int(std::string_view key) const {
  const Value* v = find(key);
  const auto* i = v != nullptr ? std::get_if<int64_t>(v) : nullptr;
  return i != nullptr ? *i : 0;
}

std::optional<double> CommandArgs::opt_number(std::string_view key) const {
  const Value* v = find(key);
  const auto* d = v != nullptr ? std::get_if<double>(v) : nullptr;
  if (d == nullptr) return std::nullopt;
  return *d;
}

const std::vector<std::string>& CommandArgs::list(std::string_view key) const {
  const Value* v = find(key);
  const auto* l = v != nullptr ? std::get_if<std::vector<std::string>>(v) : nullptr;
  return l != nullptr ? *l : kEmptyList;
}

// Returns a copy. An empty list that was sent is still a value, so only an absent one gives
// nullopt.
std::optional<std::vector<DevicePair>> CommandArgs::pairs(std::string_view key) const {
  const Value* v = find(key);
  const auto* p = v != nullptr ? std::get_if<std::vector<DevicePair>>(v) : nullptr;
  if (p == nullptr) return std::nullopt;
  return *p;
}

const Json& CommandArgs::value(std::string_view key) const {
  const Value* v = find(key);
  const auto* j = v != nullptr ? std::get_if<Json>(v) : nullptr;
  return j != nullptr ? *j : kNull;
}

}  // namespace korvel
