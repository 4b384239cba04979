// Reading link records: typed structs decoded from JSON text or from a parsed JSON value.
//
// Every link record is read by one set of rules, whichever input it comes from:
// - a record is a JSON object (members matched by exact name, unknown members skipped
//   with whatever they hold, a member given twice refused) or a JSON array of its
//   fields in declaration order (missing trailing fields unset, extra elements refused);
// - a field is required (missing fails), defaulted (missing keeps the struct's default)
//   or optional (missing or null reads as absent); null is refused everywhere else;
// - integers are JSON integers without fraction or exponent, inside the field's width;
// - a list is an array, a map an object whose later duplicate member wins.
//
// The error texts are fixed because peers and logs show them, e.g. "missing field `id`",
// "invalid type: null, expected a boolean", "invalid value: integer `256`, expected u8",
// "invalid length 3, expected struct TermSess with 4 elements". The two inputs differ
// where a parsed value cannot know better: text is read in document order, keeps
// repeated names (so duplicates are caught), reports an over-long array as "trailing
// characters" and appends " at line L column C"; a parsed value is read with its members
// in byte order of their names and reports an over-long array as "invalid length N,
// expected fewer elements in array".
//
// Text is read with json::parse_located (every member kept, with its position), because
// a record's duplicate rule is per record: a name repeated inside a skipped member or in
// a map is fine. The message texts come from json.h.
//
// Usage: a record type R provides `Status decode(jrec::In, R&)` in its own namespace,
// usually a call to read_record with its field table; then jrec::from_text<R>(text) and
// jrec::from_value<R>(json) read it. All functions are thread-safe and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvel::jrec {

// A value being read: a node of a document read from text (with its positions and
// repeated members) or a node of a parsed value.
struct In {
  const json::OrderedJson* text_node = nullptr;
  const json::Located* doc = nullptr;  // set with text_node
  const json::Json* value_node = nullptr;

  bool from_text() const { return text_node != nullptr; }
  bool is_null() const { return from_text() ? text_node->is_null() : value_node->is_null(); }
  // Calls f with the node, whichever kind it is.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return from_text() ? f(*text_node) : f(*value_node);
  }
  In child(const json::OrderedJson& n) const { return In{&n, doc, nullptr}; }
  In child(const json::Json& n) const { return In{nullptr, nullptr, &n}; }
};

// ---- errors -------------------------------------------------------------------------

// Where reading of the value stopped: the last character of a scalar, the opening
// bracket of a container, the closing quote of a member's name, the closing bracket.
enum class At : uint8_t { kValue, kName, kClose };
// An error of kind kParse with `msg`, plus " at line L column C" for text.
Error error_at(const In& in, std::string msg, At at = At::kValue);
// "invalid type: <offending value>, expected <expected>".
Error invalid_type(const In& in, std::string_view expected);

// ---- field readers --------------------------------------------------------------------

Status decode(In in, std::string& out);
Status decode(In in, bool& out);
Status decode(In in, uint8_t& out);
Status decode(In in, uint32_t& out);
Status decode(In in, uint64_t& out);
// Any JSON value, kept as it is (a repeated name in text keeps the later member).
Status decode(In in, json::Json& out);

template <typename T>
Status decode(In in, std::optional<T>& out) {
  if (in.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto st = decode(in, v); !st) return st;
  out = std::move(v);
  return {};
}

template <typename T>
Status decode(In in, std::vector<T>& out) {
  return in.visit([&](const auto& j) -> Status {
    if (!j.is_array()) return std::unexpected(invalid_type(in, json::kExpectList));
    std::vector<T> result;
    result.reserve(j.size());
    for (const auto& e : j) {
      T v{};
      if (auto st = decode(in.child(e), v); !st) return st;
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return {};
  });
}

template <typename T>
Status decode(In in, std::map<std::string, T>& out) {
  return in.visit([&](const auto& j) -> Status {
    if (!j.is_object()) return std::unexpected(invalid_type(in, json::kExpectMap));
    std::map<std::string, T> result;
    for (auto it = j.begin(); it != j.end(); ++it) {
      T v{};
      if (auto st = decode(in.child(it.value()), v); !st) return st;
      result.insert_or_assign(it.key(), std::move(v));  // a repeated name keeps the later one
    }
    out = std::move(result);
    return {};
  });
}

// ---- records --------------------------------------------------------------------------

enum class Presence : uint8_t { kDefaulted, kRequired, kOptional };

struct Field {
  std::string_view name;
  Presence presence = Presence::kDefaulted;  // kOptional: a std::optional read by decode
};

// Called with the index of a field in the table and its value; reads the value into
// the record.
class FieldSetter {
 public:
  template <typename F>
  FieldSetter(F& f)  // NOLINT: implicit on purpose; the callable outlives the call
      : obj_(&f), call_([](void* o, size_t i, In v) { return (*static_cast<F*>(o))(i, v); }) {}
  Status operator()(size_t i, In v) const { return call_(obj_, i, v); }

 private:
  void* obj_;
  Status (*call_)(void*, size_t, In);
};

// Reads a record named `name` (the expected text is "struct <name>") whose fields are
// `fields` in declaration order. Fields left unset keep what the record held before, so
// the caller starts from a default-constructed record.
Status read_record(In in, std::string_view name, std::span<const Field> fields, FieldSetter set);

// One variant of a tagged union whose tag is a member beside the variant's own members
// (object form) or the first element (array form, the members following it).
struct Variant {
  std::string_view tag;   // the tag value, compared exactly
  std::string_view name;  // for the length errors: "struct variant <name> with N elements"
  std::span<const Field> fields;
};

// Reads a tagged union named `name` (the expected text is "internally tagged enum <name>")
// whose tag member is `tag_key`. Sets `which` to the index of the variant found, then
// reads its members through `set` (indices into that variant's fields). The tag must be
// a string ("invalid type: ..., expected variant identifier") naming one of the variants
// ("unknown variant `x`, expected one of `a`, `b`"); an empty array or an object
// without the tag misses the tag member. An over-long array gives the number of member
// values given (the tag not counted), from text as well.
Status read_tagged(In in, std::string_view name, std::string_view tag_key, std::span<const Variant> variants,
                   size_t& which, FieldSetter set);

// ---- entry points ---------------------------------------------------------------------

// Reads T from JSON text: the reader's message for text that is not JSON (or has more
// than white space after the value), else the record's.
template <typename T>
Result<T> from_text(std::string_view text) {
  auto doc = json::parse_located(text);
  if (!doc) return std::unexpected(doc.error().to_error());
  T out{};
  if (auto st = decode(In{&doc->value(), &*doc, nullptr}, out); !st) return std::unexpected(std::move(st).error());
  return out;
}

// Reads T from a parsed value.
template <typename T>
Result<T> from_value(const json::Json& value) {
  T out{};
  if (auto st = decode(In{nullptr, nullptr, &value}, out); !st) return std::unexpected(std::move(st).error());
  return out;
}

}  // namespace korvel::jrec
