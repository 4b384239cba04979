// The command rows of the core: one row per command of the user interface.
//
// A row is data: the command's name (compared byte for byte), its gate (lock-open,
// stealth-open or neither), what happens before the link has started, the readers of its
// arguments with their defaults, an optional check made before the link is looked at, and
// its handler. The dispatcher (core/service/dispatch.h) walks a row; nothing about a
// command lives outside its row and its handler. How a handler runs (inline, as a task,
// through the launcher) is the handler's own business.
//
// Rows come in spans: the service's own, the link kernel's and each feature's. The
// dispatcher joins them into one index sorted by name (CommandIndex); a name given twice
// stops core start. A row without a handler answers «команда «…» ещё не поддерживается в
// этой сборке» once its gates and before-link mark let it through.
//
// A feature may also claim every name under a prefix of its own (Feature::command_prefixes):
// such a name that is no row goes to that feature as a whole.
//
// Thread safety: every span of rows is built once, on first use, and never changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel {

struct CommandCall;

enum class Gate {
  kBoth,         // both gates apply
  kLockOpen,     // passes the lock gate and the stealth gate
  kStealthOpen,  // passes the stealth gate only
};

// What a command does while the link has not started yet.
enum class BeforeLink {
  kNone,     // needs no link
  kSilent,   // dropped without an event
  kShort,    // «связь ещё запускается»
  kLong,     // «связь ещё запускается — попробуйте через пару секунд»
  kWaits,    // starts a task that waits for the link itself
  kHandler,  // the handler decides (code routing, picked files, uploads, ...)
};

enum class ArgKind {
  kText,         // the string, else ""
  kOptText,      // the string, else absent
  kFlag,         // the boolean, else the default
  kOptFlag,      // the boolean, else absent
  kCount,        // a non-negative integer, else the default
  kOptCount,     // a non-negative integer, else absent
  kOptCount32,   // as kOptCount, clamped to 4,294,967,295
  kTermSize,     // a count; 0 → 1, above 1000 → 1000; else the default
  kPort,         // a count 1..65535, else 22
  kSigned,       // an integer within signed 64 bits, else 0
  kOptNumber,    // any number as a double, else absent
  kTextList,     // the string items of an array, at most `def` of them
  kPath,         // a local path: the string, else ""; refused unless absolute and free of NUL
  kPathList,     // the string items of an array, each as kPath; refused above `def` of them
  kPairsName,    // {"device","name"} pairs of an array; empty when not an array; refused above `def`
  kOptPairsId,   // {"device","id"} pairs of an array; absent when not an array; refused above `def`
  kValue,        // a copy of the value, null when missing
  kCommand,      // the whole command object (the handler reads its own keys)
};

struct ArgSpec {
  std::string_view key;  // "*" for kCommand
  ArgKind kind;
  int64_t def = 0;       // the default of a flag (0/1), count or size; a list's limit (every list has one)
};

// One item of a pair list: the device and the name or id under the other key.
struct DevicePair {
  std::string device;
  std::string item;
  friend bool operator==(const DevicePair&, const DevicePair&) = default;
};

// The arguments of one command as its row's readers read them. Rows declare them through
// an argument struct (core/service/typed_command.h), whose adapter reads them here. Getters
// take the key of the row; asking for a key the row does
// not read throws std::logic_error, which the dispatcher's last guard turns into an error
// event, so a mistyped key never reads as an empty value.
class CommandArgs {
 public:
  using Value = std::variant<std::monostate, std::string, bool, uint64_t, int64_t, double,
                             std::vector<std::string>, std::vector<DevicePair>, nlohmann::json>;

  void set(std::string_view key, Value v) { values_.emplace_back(key, std::move(v)); }

  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  uint64_t count(std::string_view key) const;
  std::optional<uint64_t> opt_count(std::string_view key) const;
  int64_t signed_int(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  const std::vector<std::string>& list(std::string_view key) const;
  std::optional<std::vector<DevicePair>> pairs(std::string_view key) const;
  const nlohmann::json& value(std::string_view key) const;

 private:
  const Value* find(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// A check made before the link is looked at; its error is the command's answer.
using CommandCheck = Status (*)(const CommandCall& call);
// The row's work. Its error becomes the error event (the outermost message only).
using CommandHandler = Status (*)(CommandCall& call);

struct CommandRow {
  std::string_view name;
  Gate gate = Gate::kBoth;
  BeforeLink before = BeforeLink::kNone;
  std::vector<ArgSpec> args;
  CommandHandler handler = nullptr;  // nullptr: not carried by this build
  CommandCheck check = nullptr;
};

// The service's own rows (state, diagnostic log, journal).
std::span<const CommandRow> service_command_rows();

// The rows of one dispatcher, sorted by name, and the name prefixes that features claim
// whole. Built once at core start; never changes.
class CommandIndex {
 public:
  // The service's own rows and every span of `rows`. Fails naming the command when two
  // rows share a name. The rows and the prefixes' texts must outlive the index.
  static Result<CommandIndex> build(std::span<const std::span<const CommandRow>> rows,
                                    std::span<const std::string_view> prefixes = {});

  // The row of `name`, or nullptr. Exact, case-sensitive.
  const CommandRow* find(std::string_view name) const;
  // True when `name` starts with a claimed prefix (byte for byte).
  bool claimed_by_prefix(std::string_view name) const;
  // Every row, sorted by name.
  const std::vector<const CommandRow*>& rows() const { return rows_; }

 private:
  std::vector<const CommandRow*> rows_;
  std::vector<std::string_view> prefixes_;
};

// Short constructors, so that each row reads like its line in a golden file.
namespace rows {
inline ArgSpec T(std::string_view key) { return {key, ArgKind::kText}; }
inline ArgSpec OT(std::string_view key) { return {key, ArgKind::kOptText}; }
inline ArgSpec F(std::string_view key, bool def) { return {key, ArgKind::kFlag, def ? 1 : 0}; }
inline ArgSpec OF(std::string_view key) { return {key, ArgKind::kOptFlag}; }
inline ArgSpec C(std::string_view key, int64_t def) { return {key, ArgKind::kCount, def}; }
inline ArgSpec OC(std::string_view key) { return {key, ArgKind::kOptCount}; }
inline ArgSpec OC32(std::string_view key) { return {key, ArgKind::kOptCount32}; }
inline ArgSpec SZ(std::string_view key, int64_t def) { return {key, ArgKind::kTermSize, def}; }
inline ArgSpec PORT(std::string_view key) { return {key, ArgKind::kPort, 22}; }
inline ArgSpec INT(std::string_view key) { return {key, ArgKind::kSigned}; }
inline ArgSpec NUM(std::string_view key) { return {key, ArgKind::kOptNumber}; }
inline ArgSpec LIST(std::string_view key, int64_t limit) { return {key, ArgKind::kTextList, limit}; }
inline ArgSpec PATH(std::string_view key) { return {key, ArgKind::kPath}; }
inline ArgSpec PATHS(std::string_view key, int64_t limit) { return {key, ArgKind::kPathList, limit}; }
inline ArgSpec PN(std::string_view key, int64_t limit) { return {key, ArgKind::kPairsName, limit}; }
inline ArgSpec OPI(std::string_view key, int64_t limit) { return {key, ArgKind::kOptPairsId, limit}; }
inline ArgSpec V(std::string_view key) { return {key, ArgKind::kValue}; }
inline ArgSpec CMD() { return {"*", ArgKind::kCommand}; }

inline constexpr Gate kOpen = Gate::kLockOpen;
inline constexpr Gate kStealth = Gate::kStealthOpen;
inline constexpr Gate kBoth = Gate::kBoth;
inline constexpr BeforeLink kNone = BeforeLink::kNone;
inline constexpr BeforeLink kSilent = BeforeLink::kSilent;
inline constexpr BeforeLink kShort = BeforeLink::kShort;
inline constexpr BeforeLink kLong = BeforeLink::kLong;
inline constexpr BeforeLink kWaits = BeforeLink::kWaits;
inline constexpr BeforeLink kSelf = BeforeLink::kHandler;
}  // namespace rows

// Reads the row's arguments from `command` (any JSON value; a non-object reads as empty).
// Fails with the first reader's refusal (a list over its limit, a path that is not a full
// local one); that error is the command's answer and its handler does not run.
Result<CommandArgs> read_command_args(const CommandRow& row, const nlohmann::json& command);

// The path reader's rule, for handlers that read a path of their own command: a path of
// this computer is full (from "/") and holds no NUL byte.
Status check_local_path(std::string_view path);

// One reader on its own, for tests and for handlers that read a key twice.
Result<CommandArgs::Value> read_arg(const ArgSpec& arg_spec, const nlohmann::json& command);

// "name | gate | before | readers": the row in the text form of the golden files the
// tests hold.
std::string describe_command(const CommandRow& row);

}  // namespace korvel
