// The command table of the core: one row per command of the user interface.
//
// A row is data: the command's name (compared byte for byte), its gate (lock-open,
// stealth-open or neither), what happens before the link has started, its run mode, the
// readers of its arguments with their defaults, an optional check made before the link
// is looked at, and its handler. The dispatcher (core/dispatch.h) walks a row; nothing
// about a command lives outside its row and its handler.
//
// A row without a handler belongs to a subsystem that this build does not carry yet: the
// dispatcher applies its gates, reads its arguments and checks the link as the row says,
// then answers that the command is not supported.
//
// The sixteen family-Cloud commands ("fc_…") are not rows of the table: the dispatcher
// hands every "fc_" name to the family-Cloud layer as a whole. Their names are listed here
// so that the layer and the tests have one list.
//
// Thread safety: the table is built once, on first use, and never changes.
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

enum class RunMode {
  kInline,      // the handler finishes before the next command
  kInlineEmit,  // as inline; the handler pushes the value it builds
  kTask,        // a detached task on the core runtime
  kLauncher,    // through with_link: a task or a direct call of the link
  kRoute,       // code routing: the code decides what runs
  kHandOver,    // handed whole to the family-Cloud layer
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
  kTextList,     // the string items of an array, at most `def` of them when def > 0
  kPathList,     // the string items of an array, no limit
  kPairsName,    // {"device","name"} pairs of an array; empty when not an array
  kOptPairsId,   // {"device","id"} pairs of an array; absent when not an array
  kValue,        // a copy of the value, null when missing
  kCommand,      // the whole command object (the handler reads its own keys)
};

struct ArgSpec {
  std::string_view key;  // "*" for kCommand
  ArgKind kind;
  int64_t def = 0;       // the default of a flag (0/1), count or size; a list's limit
};

// One item of a pair list: the device and the name or id under the other key.
struct DevicePair {
  std::string device;
  std::string item;
  friend bool operator==(const DevicePair&, const DevicePair&) = default;
};

// The arguments of one command as its row's readers read them. Getters take the key of
// the row; asking for a key the row does not read is a programming fault and yields the
// empty value.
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
  RunMode mode = RunMode::kInline;
  std::vector<ArgSpec> args;
  CommandHandler handler = nullptr;  // nullptr: not carried by this build
  CommandCheck check = nullptr;
};

// Every row handled by the dispatcher itself, in the order of the areas.
std::span<const CommandRow> command_table();

// The row of `name`, or nullptr. Exact, case-sensitive.
const CommandRow* find_command(std::string_view name);

// The family-Cloud commands, handed over as a whole (never found by find_command).
std::span<const CommandRow> family_cloud_commands();

// Reads the row's arguments from `command` (any JSON value; a non-object reads as empty).
CommandArgs read_command_args(const CommandRow& row, const nlohmann::json& command);

// One reader on its own, for tests and for handlers that read a key twice.
CommandArgs::Value read_arg(const ArgSpec& arg_spec, const nlohmann::json& command);

// "name | gate | before | mode | readers": the row in the text form of the table file
// the tests hold.
std::string describe_command(const CommandRow& row);

}  // namespace korvel
