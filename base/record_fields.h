// One field description per record, for both directions: decoding through the strict
// record reader (json_record.h) and the record's JSON form.
//
// A record lists its fields once, in declaration order, as a tuple of jrec::field(name,
// member, presence, write); decode and to_json are then one line each:
//
//   constexpr auto place_fields() { return std::tuple{jrec::field("country", &Place::country)}; }
//   Status decode(jrec::In in, Place& out) { return jrec::read_fields(in, "Place", out, place_fields()); }
//   nlohmann::ordered_json to_json(const Place& v) { return jrec::write_fields(v, place_fields()); }
//
// Reading follows json_record.h (presence per field). Writing puts the fields in their
// order; a field marked Write::kUnlessEmpty is left out while it holds its type's empty
// value (absent, "", false, 0, an empty list or map), every other field is always
// written (an absent optional as null). A member that is itself a record is written
// with its own to_json; lists and maps element by element.
//
// Thread safety: descriptions are constants; both functions only read them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace korvel::jrec {

enum class Write : uint8_t { kAlways, kUnlessEmpty };

template <typename R, typename T>
struct FieldOf {
  std::string_view name;
  T R::*member;
  Presence presence = Presence::kDefaulted;
  Write write = Write::kAlways;
};

template <typename R, typename T>
constexpr FieldOf<R, T> field(std::string_view name, T R::*member, Presence presence = Presence::kDefaulted,
                              Write write = Write::kAlways) {
  return {name, member, presence, write};
}

namespace fields_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
bool is_empty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return v == T{};
  }
}

template <typename T>
nlohmann::ordered_json value_of(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? value_of(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(value_of(e));
    return out;
  } else if constexpr (IsMap<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v) out[k] = value_of(e);
    return out;
  } else if constexpr (requires { to_json(v); }) {
    return to_json(v);  // a record of its own
  } else {
    return nlohmann::ordered_json(v);
  }
}

}  // namespace fields_detail

// The presence table of `fields`, for read_record and read_tagged.
template <typename R, typename... T>
std::array<Field, sizeof...(T)> field_table(const std::tuple<FieldOf<R, T>...>& fields) {
  return std::apply([](const auto&... f) { return std::array<Field, sizeof...(T)>{Field{f.name, f.presence}...}; },
                    fields);
}

// Calls `read(member)` with the member of `out` that field `i` of `fields` names. For
// documents that keep their own reading rules and texts; read_field is the strict one.
template <typename R, typename... T, typename Read>
Status read_field_with(const std::tuple<FieldOf<R, T>...>& fields, R& out, size_t i, Read&& read) {
  Status st;
  size_t at = 0;
  std::apply([&](const auto&... f) { (void)((at++ == i ? (st = read(out.*(f.member)), true) : false) || ...); },
             fields);
  return st;
}

// Reads value `v` into the member of `out` that field `i` of `fields` names.
template <typename R, typename... T>
Status read_field(const std::tuple<FieldOf<R, T>...>& fields, R& out, size_t i, In v) {
  return read_field_with(fields, out, i, [&](auto& member) { return decode(v, member); });
}

// Reads the record `name` described by `fields` into `out` (see json_record.h).
template <typename R, typename... T>
Status read_fields(In in, std::string_view name, R& out, const std::tuple<FieldOf<R, T>...>& fields) {
  const auto table = field_table(fields);
  auto set = [&](size_t i, In v) -> Status { return read_field(fields, out, i, v); };
  return read_record(in, name, table, set);
}

// The JSON form of `record` described by `fields`.
template <typename R, typename... T>
nlohmann::ordered_json write_fields(const R& record, const std::tuple<FieldOf<R, T>...>& fields) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& v = record.*(field.member);
          if (field.write == Write::kUnlessEmpty && fields_detail::is_empty(v)) return;
          j[std::string(field.name)] = fields_detail::value_of(v);
        };
        (one(f), ...);
      },
      fields);
  return j;
}

}  // namespace korvel::jrec
