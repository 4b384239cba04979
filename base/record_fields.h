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
// Local state documents that report failures in Russian naming the field's path (the
// typed accessors of json.h) read the same description with read_fields_at instead.
// Records that peers send or older files hold with broken members, and that are kept
// anyway with those members at their defaults, read it with read_fields_lenient.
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

#include "base/error.h"
#include "base/json.h"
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

// Reads `v`, whose path is `path`, into `out` by the typed accessors of json.h.
template <class J, typename T>
Status read_value_at(const J& v, const std::string& path, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type x{};
    TRY(read_value_at(v, path, x));
    out = std::move(x);
  } else if constexpr (IsVector<T>::value) {
    TRY(json::expect_array(v, path));
    T list;
    list.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type x{};
      TRY(read_value_at(v[i], json::item_path(path, i), x));
      list.push_back(std::move(x));
    }
    out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    TRY(json::expect_object(v, path));
    T map;
    for (const auto& [key, e] : v.items()) {
      typename T::mapped_type x{};
      TRY(read_value_at(e, json::member_path(path, key), x));
      map.insert_or_assign(key, std::move(x));  // a repeated name keeps the later one
    }
    out = std::move(map);
  } else if constexpr (std::is_same_v<T, J>) {
    out = v;  // kept as it was read
  } else if constexpr (requires { read_at(v, path, out); }) {
    TRY(read_at(v, path, out));  // a record of its own
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = TRY(json::read_text(v, path));
  } else if constexpr (std::is_same_v<T, bool>) {
    out = TRY(json::read_bool(v, path));
  } else {
    out = TRY(json::read_integer<T>(v, path));
  }
  return {};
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

// Reads the object `v` (at `path`, empty for a document's top level) into `out` by the
// typed accessors of json.h, whose Russian texts name the field's path: a value that is
// no object fails as json::BasicReader::over does; a required field that is missing
// fails with "нет поля «path»"; a defaulted one that is missing keeps its value in `out`;
// an optional one that is missing or null does too (a list or map stays as it was, a
// std::optional empty). A present value must have its member's type (null only for a
// std::optional); lists and maps are read element by element, each named by its path;
// a member of the document's own JSON type is kept as it is, and a member that is a
// record of its own is read by its `Status read_at(const J&, const std::string& path, T&)`
// (found by argument-dependent lookup, so declared in the record's namespace).
// Unknown members are skipped; the first member of a repeated name is read. Fields are
// read in their order and the first failure is returned.
template <class J, typename R, typename... T>
Status read_fields_at(const J& v, const std::string& path, R& out, const std::tuple<FieldOf<R, T>...>& fields) {
  const auto reader = TRY(json::BasicReader<J>::over(v, path));
  Status st;
  auto one = [&](const auto& field) -> bool {
    const J* m = reader.find(field.name);
    if (!m) {
      if (field.presence == Presence::kRequired) st = std::unexpected(reader.member(field.name).error());
      return st.has_value();
    }
    if (field.presence == Presence::kOptional && m->is_null()) return true;
    st = fields_detail::read_value_at(*m, reader.path_of(field.name), out.*(field.member));
    return st.has_value();
  };
  std::apply([&](const auto&... f) { (void)(one(f) && ...); }, fields);
  return st;
}

// Reads the object `v` into `out`, keeping the record when some of its members are
// broken: each present member is read into a copy, and only a value that reads replaces
// the member of `out`; a missing one or one that does not read (null too, unless the
// member is a std::optional, which null empties) leaves it as it was. A member reads by
// the strict rules (json_record.h), except a record that is itself kept leniently: one
// with a `Status read_lenient(const nlohmann::json&, T&)` of its own (found by
// argument-dependent lookup), which is read by it, and a list of such records, which
// keeps the elements that read and skips the others. Only a required field must be
// present and read; otherwise, and for a value that is no object, the first such
// failure is returned (the caller drops the record). Unknown members are skipped.
template <typename R, typename... T>
Status read_fields_lenient(const json::Json& v, std::string_view name, R& out,
                           const std::tuple<FieldOf<R, T>...>& fields);

namespace fields_detail {

template <typename T>
Status read_lenient_value(const json::Json& v, T& out) {
  if constexpr (requires { read_lenient(v, out); }) {
    T x{};
    TRY(read_lenient(v, x));
    out = std::move(x);
  } else if constexpr (IsVector<T>::value && requires(typename T::value_type& e) { read_lenient(v, e); }) {
    if (!v.is_array()) return std::unexpected(invalid_type(In{nullptr, nullptr, &v}, json::kExpectList));
    T list;
    for (const auto& e : v) {
      typename T::value_type x{};
      if (read_lenient(e, x)) list.push_back(std::move(x));
    }
    out = std::move(list);
  } else {
    out = TRY(from_value<T>(v));
  }
  return {};
}

}  // namespace fields_detail

template <typename R, typename... T>
Status read_fields_lenient(const json::Json& v, std::string_view name, R& out,
                           const std::tuple<FieldOf<R, T>...>& fields) {
  if (!v.is_object()) return std::unexpected(invalid_type(In{nullptr, nullptr, &v}, json::expect_struct(name)));
  Status st;
  auto one = [&](const auto& field) -> bool {
    auto it = v.find(field.name);
    Status read = it == v.end() ? Status(fail(ErrorKind::kParse, "{}", json::missing_field_text(field.name)))
                                : fields_detail::read_lenient_value(*it, out.*(field.member));
    if (!read && field.presence == Presence::kRequired) st = std::move(read);
    return st.has_value();
  };
  std::apply([&](const auto&... f) { (void)(one(f) && ...); }, fields);
  return st;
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
