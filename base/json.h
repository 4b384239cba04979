// JSON: the one strict reader, typed accessors and the writers.
//
// Outside input (records, state files, messages, configuration) is read only through
// `parse`/`parse_ordered` and the accessors below; none of them throws. nlohmann's
// exceptions stay inside this module.
//
// Reader rules: a key given twice is refused (unless the caller asks for the later
// one to win), text after the value is refused, nesting is limited, strings must be
// valid UTF-8 with control characters escaped, comments are not JSON. A leading
// UTF-8 byte-order mark is skipped. Integers that do not fit 64 bits are kept as
// floating-point numbers, so the integer accessors refuse them.
//
// Positions in messages are 1-based; the column counts characters (Unicode scalar
// values) from the start of the line.
//
// Writers: compact and pretty text use nlohmann's layout and number text; invalid
// UTF-8 inside strings and keys becomes U+FFFD, so writing never throws on text from
// outside. The canonical writer is our own (see dump_canonical).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel::json {

using Json = nlohmann::json;                // object keys in byte order
using OrderedJson = nlohmann::ordered_json;  // object keys in document order

// ---------------------------------------------------------------------------
// Reading text

enum class DuplicateKeys {
  kRefuse,     // a key given twice in one object is an error
  kLaterWins,  // the later member replaces the value (an ordered object keeps the first place)
};

struct ReadOptions {
  DuplicateKeys duplicates = DuplicateKeys::kRefuse;
  size_t max_depth = 64;  // arrays and objects nested deeper than this are refused
  size_t max_bytes = 0;   // longer text is refused before parsing; 0 = no limit
};

// 1-based line and column (in characters) of a byte offset in `text`. An offset
// past the end names the position just after the last character.
struct Position {
  size_t line = 1;
  size_t column = 1;
};
Position position_at(std::string_view text, size_t offset);

enum class ParseProblem {
  kSyntax,        // not JSON at this point (detail says what)
  kEndOfInput,    // the text ends inside the value (or is empty)
  kTrailing,      // text after the value
  kDuplicateKey,  // detail = the key
  kTooDeep,       // nesting over max_depth
  kTooLarge,      // text over max_bytes (offset 0)
  kNumberRange,   // a number too large for a double
};

// Why a text did not read, with the byte offset where reading stopped (for a
// duplicate key: its opening quote; for trailing text: its first character).
struct ParseFailure {
  ParseProblem problem = ParseProblem::kSyntax;
  size_t offset = 0;
  Position pos;
  std::string detail;  // the key for kDuplicateKey, a Russian description for kSyntax

  // The Russian message, e.g. «повторный ключ «max_media_mb» в строке 1, столбец 30»;
  // kind kParse (kLimit for kTooLarge and kTooDeep).
  Error to_error() const;
};

Result<Json> parse(std::string_view text, const ReadOptions& options = {});
Result<OrderedJson> parse_ordered(std::string_view text, const ReadOptions& options = {});

// Where a value of a parsed document sits in the text: [begin, end) are the bytes of
// the value; for an object member, key_begin/key_end are the bytes of its key
// (quotes included), otherwise both are 0.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t key_begin = 0;
  size_t key_end = 0;
};

// A document read for decoders that report positions and decide duplicates
// themselves: every object member is kept in document order, duplicates included
// (a lookup by key finds the first; iterate to see all), and each value knows its
// span. `options.duplicates` is not used; depth and size limits apply as in parse.
class Located {
 public:
  const OrderedJson& value() const { return *value_; }
  // The span of `v`, a node of value(); nullptr for any other node.
  const Span* span(const OrderedJson& v) const;
  std::string_view text() const { return text_; }  // the text given to parse_located
  Position position(size_t offset) const { return position_at(text_, offset); }

 private:
  friend std::expected<Located, ParseFailure> parse_located(std::string_view, const ReadOptions&);
  std::unique_ptr<OrderedJson> value_;  // stable address for the span map
  std::unordered_map<const OrderedJson*, Span> spans_;
  std::string_view text_;
};

// REQUIRES: `text` outlives the result.
std::expected<Located, ParseFailure> parse_located(std::string_view text,
                                                   const ReadOptions& options = {});

// The structured forms of parse/parse_ordered.
std::expected<Json, ParseFailure> parse_detailed(std::string_view text,
                                                 const ReadOptions& options = {});
std::expected<OrderedJson, ParseFailure> parse_ordered_detailed(std::string_view text,
                                                                const ReadOptions& options = {});

// ---------------------------------------------------------------------------
// Typed accessors (Russian messages naming the field)
//
// `name` is the path of the value for messages ("max_media_mb", "recs[3].id");
// empty for a top-level value. Integers: only JSON integers are accepted (1.0 and
// 1e3 are floating-point numbers and refused), and the value must fit the type.

// "a" + "b" → "a.b"; "" + "b" → "b".
std::string member_path(std::string_view parent, std::string_view key);
// "a" + 3 → "a[3]".
std::string item_path(std::string_view parent, size_t index);

template <class J>
Result<std::string> read_text(const J& v, std::string_view name);
template <class J>
Result<bool> read_bool(const J& v, std::string_view name);
template <class J>
Result<uint64_t> read_unsigned(const J& v, std::string_view name,
                               uint64_t max = std::numeric_limits<uint64_t>::max());
template <class J>
Result<int64_t> read_signed(const J& v, std::string_view name,
                            int64_t min = std::numeric_limits<int64_t>::min(),
                            int64_t max = std::numeric_limits<int64_t>::max());
// Checks the type only; the value stays where it is.
template <class J>
Status expect_object(const J& v, std::string_view name);
template <class J>
Status expect_array(const J& v, std::string_view name);

// Any integer type: uint8_t … uint64_t, int8_t … int64_t.
template <class T, class J>
Result<T> read_integer(const J& v, std::string_view name) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_unsigned_v<T>) {
    auto r = read_unsigned(v, name, std::numeric_limits<T>::max());
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  } else {
    auto r = read_signed(v, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  }
}

// The member `key` of `v`, or nullptr when `v` is not an object or has no such member.
template <class J>
const J* member_ptr(const J& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member `key` of `v` read as T (std::string, bool or an integer type) by the rules
// above, for inputs whose members are taken only when they have their type: nullopt when
// `v` is not an object, the member is absent, or it has another type or range.
template <class T, class J>
std::optional<T> member_as(const J& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  Result<T> r = [&]() -> Result<T> {
    if constexpr (std::is_same_v<T, std::string>) {
      return read_text(*it, key);
    } else if constexpr (std::is_same_v<T, bool>) {
      return read_bool(*it, key);
    } else {
      return read_integer<T>(*it, key);
    }
  }();
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The text member `key` of `v`, or "" when `v` is not an object, the member is absent,
// or it is not a string (null included): for inputs where a missing text and an empty
// one mean the same. Builds no error for a member of another type.
template <class J>
std::string text_or_empty(const J& v, std::string_view key) {
  const J* m = member_ptr(v, key);
  return m && m->is_string() ? m->template get_ref<const std::string&>() : std::string();
}

// Reads the members of one object. Copies are cheap (a pointer and the path);
// REQUIRES: the object outlives the reader.
//
// Three forms per type: `x(key)` requires the member; `opt_x(key)` gives nullopt when
// it is absent or null; `x_or(key, def)` gives `def` when it is absent (null is a
// wrong type there).
template <class J>
class BasicReader {
 public:
  // A reader over `v`, refused when `v` is not an object.
  static Result<BasicReader> over(const J& v, std::string path = {});

  const J& value() const { return *obj_; }
  const std::string& path() const { return path_; }
  std::string path_of(std::string_view key) const { return member_path(path_, key); }

  // The member, or nullptr when absent.
  const J* find(std::string_view key) const;
  // Present and not null.
  bool has(std::string_view key) const;

  // The member of any type; refused when absent.
  Result<const J*> member(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<std::string> text_or(std::string_view key, std::string_view def) const;

  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<bool> boolean_or(std::string_view key, bool def) const;

  template <class T>
  Result<T> integer(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::unexpected(std::move(m).error());
    return read_integer<T>(**m, path_of(key));
  }
  template <class T>
  Result<std::optional<T>> opt_integer(std::string_view key) const {
    const J* m = find(key);
    if (!m || m->is_null()) return std::optional<T>();
    auto r = read_integer<T>(*m, path_of(key));
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(*r);
  }
  template <class T>
  Result<T> integer_or(std::string_view key, T def) const {
    const J* m = find(key);
    if (!m) return def;
    return read_integer<T>(*m, path_of(key));
  }
  Result<uint64_t> u64(std::string_view key) const { return integer<uint64_t>(key); }
  Result<uint32_t> u32(std::string_view key) const { return integer<uint32_t>(key); }
  Result<uint16_t> u16(std::string_view key) const { return integer<uint16_t>(key); }
  Result<uint8_t> u8(std::string_view key) const { return integer<uint8_t>(key); }
  Result<int64_t> i64(std::string_view key) const { return integer<int64_t>(key); }

  // A nested object as a reader whose path continues this one's.
  Result<BasicReader> object(std::string_view key) const;
  Result<std::optional<BasicReader>> opt_object(std::string_view key) const;
  // A nested array (the value itself, checked to be an array).
  Result<const J*> array(std::string_view key) const;
  // nullptr when absent or null.
  Result<const J*> opt_array(std::string_view key) const;

 private:
  BasicReader(const J* obj, std::string path) : obj_(obj), path_(std::move(path)) {}
  const J* obj_;
  std::string path_;
};

using Reader = BasicReader<Json>;
using OrderedReader = BasicReader<OrderedJson>;
extern template class BasicReader<Json>;
extern template class BasicReader<OrderedJson>;

// ---------------------------------------------------------------------------
// Link record decoding texts
//
// Link records exchanged with the user's other devices report decoding failures in
// fixed English wording that the devices share. The record readers choose the case
// and the expected text; these functions compose the message.

// Expected texts of the field types.
inline constexpr std::string_view kExpectText = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectList = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectLonger = "fewer elements in array";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
// "struct Hw"
std::string expect_struct(std::string_view record);
// "struct DevRec with 28 elements"
std::string expect_struct_len(std::string_view record, size_t fields);

// The offending value as the messages name it: "null", "boolean `true`",
// "integer `1`", "integer `-1`", "floating point `7.0`", "string \"x\"",
// "sequence", "map". Floating-point numbers are written in plain decimal, shortest
// round-trip digits, with ".0" added when there is no fraction.
template <class J>
std::string unexpected_text(const J& v);

// "invalid type: {unexpected}, expected {expected}"
template <class J>
std::string invalid_type_text(const J& v, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
template <class J>
std::string invalid_value_text(const J& v, std::string_view expected);
// "missing field `id`"
std::string missing_field_text(std::string_view field);
// "duplicate field `id`"
std::string duplicate_field_text(std::string_view field);
// "invalid length 3, expected struct TermSess with 4 elements"
std::string invalid_length_text(size_t length, std::string_view expected);
// message + " at line L column C" (for errors from JSON text).
std::string with_position(std::string_view message, Position pos);

// ---------------------------------------------------------------------------
// Writing

// One line, no spaces, keys in byte order, non-ASCII written as itself.
std::string dump_compact(const Json& v);
// The same with the record's own member order.
std::string dump_compact(const OrderedJson& v);

// Two-space indent, one member or element per line, "key": value with one space,
// no trailing newline. Empty arrays and objects are written "[]" and "{}".
std::string dump_pretty(const OrderedJson& v);
std::string dump_pretty(const Json& v);

// The bytes a signature or MAC covers: compact, keys in byte order at every depth,
// strings escaped minimally (only '"', '\\' and U+0000..U+001F; \b \f \n \r \t
// short forms, others \u00xx lower-case), invalid UTF-8 as U+FFFD (keys keep the
// order of their raw bytes), integers in decimal, other numbers in the shortest
// round-trip form of std::to_chars (1.0 → "1", 1e-7 → "1e-07", 1e21 → "1e+21";
// -0.0 as "0"), NaN and infinities as null.
// Reading the text back and writing it again gives the same bytes.
std::string dump_canonical(const Json& v);

}  // namespace korvel::json
