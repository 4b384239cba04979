// Command rows with typed arguments: a row declares its arguments once, as fields of an
// argument struct, and its handler receives that struct filled in.
//
// An argument struct lists its fields in a static `fields()`; each field names the key,
// the reader (which fixes the member's type: a text reader needs a std::string member, a
// count a uint64_t, and so on) and the member it fills:
//
//   struct LoginRevealArgs {
//     std::string guid, pin;
//     static constexpr auto fields() {
//       return std::tuple{arg::text("guid", &LoginRevealArgs::guid), arg::text("pin", &LoginRevealArgs::pin)};
//     }
//   };
//   Status handle_login_reveal(CommandCall& call, const LoginRevealArgs& args);
//   typed_row<LoginRevealArgs, handle_login_reveal>("login_reveal", kBoth, kShort)
//
// The row's readers (CommandRow::args) are made from the same fields, in their order, so
// the dispatcher's pipeline and the row's text form stay as they are; a member of the
// wrong type for its reader, or a handler for another struct, does not compile.
//
// Thread safety: rows are data; the adapter only reads the call's arguments.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/service/commands.h"
#include "core/service/dispatch.h"

namespace korvel {

// One argument of an argument struct `A`: the row's reader and the member it fills, of
// the type the reader gives.
template <typename A, typename T>
struct ArgField {
  ArgSpec reader;
  T A::*member;
};

namespace arg {

template <typename A>
constexpr ArgField<A, std::string> text(std::string_view key, std::string A::*m) {
  return {{key, ArgKind::kText}, m};
}
template <typename A>
constexpr ArgField<A, std::optional<std::string>> opt_text(std::string_view key, std::optional<std::string> A::*m) {
  return {{key, ArgKind::kOptText}, m};
}
template <typename A>
constexpr ArgField<A, bool> flag(std::string_view key, bool def, bool A::*m) {
  return {{key, ArgKind::kFlag, def ? 1 : 0}, m};
}
template <typename A>
constexpr ArgField<A, std::optional<bool>> opt_flag(std::string_view key, std::optional<bool> A::*m) {
  return {{key, ArgKind::kOptFlag}, m};
}
template <typename A>
constexpr ArgField<A, uint64_t> count(std::string_view key, int64_t def, uint64_t A::*m) {
  return {{key, ArgKind::kCount, def}, m};
}
template <typename A>
constexpr ArgField<A, std::optional<uint64_t>> opt_count(std::string_view key, std::optional<uint64_t> A::*m) {
  return {{key, ArgKind::kOptCount}, m};
}
template <typename A>
constexpr ArgField<A, std::optional<uint64_t>> opt_count32(std::string_view key, std::optional<uint64_t> A::*m) {
  return {{key, ArgKind::kOptCount32}, m};
}
template <typename A>
constexpr ArgField<A, uint64_t> term_size(std::string_view key, int64_t def, uint64_t A::*m) {
  return {{key, ArgKind::kTermSize, def}, m};
}
template <typename A>
constexpr ArgField<A, uint64_t> port(std::string_view key, uint64_t A::*m) {
  return {{key, ArgKind::kPort, 22}, m};
}
template <typename A>
constexpr ArgField<A, int64_t> signed_int(std::string_view key, int64_t A::*m) {
  return {{key, ArgKind::kSigned}, m};
}
template <typename A>
constexpr ArgField<A, std::optional<double>> opt_number(std::string_view key, std::optional<double> A::*m) {
  return {{key, ArgKind::kOptNumber}, m};
}
// Every list has a limit: one command never fans out into more work than its row allows.
template <typename A>
constexpr ArgField<A, std::vector<std::string>> list(std::string_view key, std::vector<std::string> A::*m,
                                                     int64_t limit) {
  return {{key, ArgKind::kTextList, limit}, m};
}
// A local path of this computer: full, from the root; a relative one or one with a NUL byte
// refuses the command.
template <typename A>
constexpr ArgField<A, std::string> path(std::string_view key, std::string A::*m) {
  return {{key, ArgKind::kPath}, m};
}
template <typename A>
constexpr ArgField<A, std::vector<std::string>> paths(std::string_view key, std::vector<std::string> A::*m,
                                                      int64_t limit) {
  return {{key, ArgKind::kPathList, limit}, m};
}
template <typename A>
constexpr ArgField<A, std::vector<DevicePair>> pairs_name(std::string_view key, std::vector<DevicePair> A::*m,
                                                          int64_t limit) {
  return {{key, ArgKind::kPairsName, limit}, m};
}
template <typename A>
constexpr ArgField<A, std::optional<std::vector<DevicePair>>> opt_pairs_id(
    std::string_view key, std::optional<std::vector<DevicePair>> A::*m, int64_t limit) {
  return {{key, ArgKind::kOptPairsId, limit}, m};
}
template <typename A>
constexpr ArgField<A, nlohmann::json> value(std::string_view key, nlohmann::json A::*m) {
  return {{key, ArgKind::kValue}, m};
}

// The whole command as the row's last reader: the handler reads its own keys from
// CommandCall::command (rows whose arguments have no fixed shape).
template <typename A>
struct WholeCommand {
  ArgSpec reader{"*", ArgKind::kCommand};
};
template <typename A>
constexpr WholeCommand<A> whole_command() {
  return {};
}

}  // namespace arg

namespace typed_detail {

template <typename A, typename T>
void fill(const CommandArgs& in, A& out, const ArgField<A, T>& f) {
  const std::string_view key = f.reader.key;
  T& to = out.*(f.member);
  if constexpr (std::is_same_v<T, std::string>) {
    to = in.text(key);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    to = in.opt_text(key);
  } else if constexpr (std::is_same_v<T, bool>) {
    to = in.flag(key);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    to = in.opt_flag(key);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    to = in.count(key);
  } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
    to = in.opt_count(key);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    to = in.signed_int(key);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    to = in.opt_number(key);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    to = in.list(key);
  } else if constexpr (std::is_same_v<T, std::vector<DevicePair>>) {
    to = in.pairs(key).value_or(std::vector<DevicePair>{});
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<DevicePair>>>) {
    to = in.pairs(key);
  } else {
    static_assert(std::is_same_v<T, nlohmann::json>, "no reader gives this type");
    to = in.value(key);
  }
}

template <typename A>
void fill(const CommandArgs&, A&, const arg::WholeCommand<A>&) {}

template <typename A>
A read(const CommandArgs& in) {
  A args{};
  std::apply([&](const auto&... f) { (fill(in, args, f), ...); }, A::fields());
  return args;
}

template <typename A, Status (*Handler)(CommandCall&, const A&)>
Status adapter(CommandCall& call) {
  return Handler(call, read<A>(call.args));
}

template <typename A, Status (*Check)(const CommandCall&, const A&)>
Status check_adapter(const CommandCall& call) {
  return Check(call, read<A>(call.args));
}

}  // namespace typed_detail

// The arguments as an `A`, from a reading by `A`'s readers: for a feature that also runs a
// row's work from an entry of its own, past the dispatcher.
template <typename A>
A typed_args(const CommandArgs& in) {
  return typed_detail::read<A>(in);
}

// The readers of an argument struct, in its fields' order.
template <typename A>
std::vector<ArgSpec> arg_specs() {
  return std::apply([](const auto&... f) { return std::vector<ArgSpec>{f.reader...}; }, A::fields());
}

// A row whose handler receives the arguments as an `A`.
template <typename A, Status (*Handler)(CommandCall&, const A&)>
CommandRow typed_row(std::string_view name, Gate gate, BeforeLink before) {
  return CommandRow{name, gate, before, arg_specs<A>(), &typed_detail::adapter<A, Handler>, nullptr};
}
// The same with a check, made before the link is looked at, that receives them too.
template <typename A, Status (*Handler)(CommandCall&, const A&), Status (*Check)(const CommandCall&, const A&)>
CommandRow typed_row(std::string_view name, Gate gate, BeforeLink before) {
  return CommandRow{
      name, gate, before, arg_specs<A>(), &typed_detail::adapter<A, Handler>, &typed_detail::check_adapter<A, Check>};
}

}  // namespace korvel
