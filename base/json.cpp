#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace korvel::json {
namespace {

// ---------------------------------------------------------------------------
// The strict reader: a SAX handler that builds the document itself, so that
// duplicate keys, depth and positions are decided here rather than by nlohmann.

// Objects of ordered documents are vectors searched linearly by nlohmann; past this
// size a key index keeps duplicate checks linear overall.
constexpr size_t kIndexFrom = 16;
constexpr size_t kKeyShown = 80;  // characters of a key quoted in a message

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
}

// What nlohmann's message says went wrong, in Russian.
std::string syntax_detail(std::string_view what) {
  auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
  // Broken strings first: they can occur in any context.
  if (has("ill-formed UTF-8")) return "неверная последовательность UTF-8";
  if (has("control character")) return "управляющий символ в строке должен быть экранирован";
  if (has("'\\u'") || has("surrogate")) return "неверная последовательность \\u";
  if (has("after backslash")) return "неверный знак после обратной косой черты";
  if (has("parsing object key")) return "ожидался ключ в кавычках";
  if (has("invalid number") || has("expected digit")) return "неверное число";
  if (has("invalid literal")) return "неизвестное слово (ожидались true, false или null)";
  if (has("invalid string")) return "неверная строка";
  if (has("parsing object separator")) return "ожидалось «:»";
  if (has("parsing object")) return "ожидалось «,» или «}»";
  if (has("parsing array")) return "ожидалось «,» или «]»";
  if (has("parsing value")) return "ожидалось значение";
  return "неожиданный знак";
}

template <class J>
class Builder {
 public:
  using string_t = typename J::string_t;
  using object_t = typename J::object_t;
  using array_t = typename J::array_t;

  Builder(std::string_view text, const ReadOptions& options, bool keep_all)
      : text_(text), options_(options), keep_all_(keep_all) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // nlohmann skips a byte-order mark
  }

  // SAX interface.
  bool null() { return scalar(J(nullptr)); }
  bool boolean(bool v) { return scalar(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return scalar(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return scalar(J(v)); }
  bool number_float(typename J::number_float_t v, const string_t&) { return scalar(J(v)); }
  bool string(string_t& v) { return scalar(J(std::move(v))); }
  bool binary(typename J::binary_t&) { return false; }  // never produced from JSON text

  bool start_object(size_t) { return open(J(J::value_t::object)); }
  bool start_array(size_t) { return open(J(J::value_t::array)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    const size_t b = next_token();
    Frame& f = frames_.back();
    object_t& obj = f.node->template get_ref<object_t&>();
    key_begin_ = b;
    key_end_ = pos_;
    if constexpr (std::is_same_v<J, OrderedJson>) {
      auto& members = static_cast<typename object_t::Container&>(obj);
      if (!keep_all_) {
        const size_t found = find_ordered(f, members, k);
        if (found != SIZE_MAX) {
          if (options_.duplicates == DuplicateKeys::kRefuse) return duplicate(k, b);
          members[found].second = nullptr;
          slot_ = &members[found].second;
          return true;
        }
        if (f.index) f.index->emplace(k, members.size());
      }
      members.emplace_back(std::move(k), nullptr);
      slot_ = &members.back().second;
    } else {
      auto [it, inserted] = obj.try_emplace(std::move(k));
      if (!inserted) {
        if (options_.duplicates == DuplicateKeys::kRefuse) return duplicate(it->first, b);
        it->second = nullptr;
      }
      slot_ = &it->second;
    }
    return true;
  }

  template <class Exception>
  bool parse_error(size_t chars_read, const std::string&, const Exception& ex) {
    // nlohmann counts the byte it stopped at as read.
    const size_t offset = std::min(chars_read == 0 ? 0 : chars_read - 1, text_.size());
    if (done_) {
      size_t b = pos_;
      while (b < text_.size() && is_separator(text_[b]) && text_[b] != ',' && text_[b] != ':') ++b;
      return fail_at(ParseProblem::kTrailing, b, {});
    }
    if (ex.id == 406) return fail_at(ParseProblem::kNumberRange, offset, {});
    if (chars_read > text_.size()) return fail_at(ParseProblem::kEndOfInput, text_.size(), {});
    return fail_at(ParseProblem::kSyntax, offset, syntax_detail(ex.what()));
  }

  // After a successful parse.
  J take() { return std::move(root_); }
  const std::vector<Span>& spans() const { return spans_; }
  const ParseFailure& failure() const { return failure_; }
  bool failed() const { return failed_; }

 private:
  struct Frame {
    J* node;
    size_t span;  // index in spans_ (when keeping spans)
    std::unique_ptr<std::unordered_map<string_t, size_t>> index;  // ordered objects only
  };

  template <class Members>
  size_t find_ordered(Frame& f, const Members& members, const string_t& k) {
    if (!f.index) {
      if (members.size() < kIndexFrom) {
        for (size_t i = 0; i < members.size(); ++i)
          if (members[i].first == k) return i;
        return SIZE_MAX;
      }
      f.index = std::make_unique<std::unordered_map<string_t, size_t>>();
      for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
    }
    auto it = f.index->find(k);
    return it == f.index->end() ? SIZE_MAX : it->second;
  }

  // Moves past the next token of the (already validated) text; returns its start.
  size_t next_token() {
    size_t b = pos_;
    while (b < text_.size() && is_separator(text_[b])) ++b;
    size_t e = b;
    if (e < text_.size()) {
      switch (text_[e]) {
        case '"':
          for (++e; e < text_.size() && text_[e] != '"'; ++e)
            if (text_[e] == '\\') ++e;
          ++e;
          break;
        case '{': case '}': case '[': case ']': ++e; break;
        case 't': case 'n': e += 4; break;
        case 'f': e += 5; break;
        default:
          while (e < text_.size() && (std::strchr("0123456789+-.eE", text_[e]) != nullptr) &&
                 text_[e] != '\0')
            ++e;
      }
    }
    pos_ = std::min(e, text_.size());
    return b;
  }

  J* place(J&& v, size_t begin) {
    J* at;
    if (frames_.empty()) {
      root_ = std::move(v);
      at = &root_;
    } else if (J& top = *frames_.back().node; top.is_array()) {
      auto& items = top.template get_ref<array_t&>();
      items.push_back(std::move(v));
      at = &items.back();
    } else {
      *slot_ = std::move(v);
      at = slot_;
    }
    if (keep_all_) {
      const bool member = !frames_.empty() && frames_.back().node->is_object();
      spans_.push_back(Span{begin, pos_, member ? key_begin_ : 0, member ? key_end_ : 0});
    }
    return at;
  }

  bool scalar(J&& v) {
    const size_t b = next_token();
    place(std::move(v), b);
    if (frames_.empty()) done_ = true;
    return true;
  }

  bool open(J&& v) {
    const size_t b = next_token();
    if (frames_.size() >= options_.max_depth)
      return fail_at(ParseProblem::kTooDeep, b, std::to_string(options_.max_depth));
    J* at = place(std::move(v), b);
    frames_.push_back(Frame{at, spans_.size() - (keep_all_ ? 1 : 0), nullptr});
    return true;
  }

  bool close() {
    next_token();
    if (keep_all_) spans_[frames_.back().span].end = pos_;
    frames_.pop_back();
    if (frames_.empty()) done_ = true;
    return true;
  }

  bool duplicate(const string_t& k, size_t at) {
    return fail_at(ParseProblem::kDuplicateKey, at, k);
  }

  bool fail_at(ParseProblem p, size_t offset, std::string detail) {
    failed_ = true;
    failure_ = ParseFailure{p, offset, position_at(text_, offset), std::move(detail)};
    return false;
  }

  std::string_view text_;
  const ReadOptions& options_;
  const bool keep_all_;  // keep duplicate members and record spans
  size_t pos_ = 0;       // end of the last token seen
  J root_;
  std::vector<Frame> frames_;
  J* slot_ = nullptr;  // the member value the next value goes to
  size_t key_begin_ = 0, key_end_ = 0;
  bool done_ = false;  // the top-level value is complete
  bool failed_ = false;
  ParseFailure failure_;
  std::vector<Span> spans_;  // in document order
};

template <class J>
std::expected<J, ParseFailure> run_parse(std::string_view text, const ReadOptions& options,
                                         bool keep_all, std::vector<Span>* spans) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes)
    return std::unexpected(ParseFailure{ParseProblem::kTooLarge, 0, Position{},
                                        std::to_string(options.max_bytes)});
  Builder<J> b(text, options, keep_all);
  bool ok;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ParseFailure{ParseProblem::kSyntax, 0, Position{}, e.what()});
  }
  if (!ok) {
    if (b.failed()) return std::unexpected(b.failure());
    return std::unexpected(ParseFailure{ParseProblem::kSyntax, 0, Position{}, "неверный JSON"});
  }
  if (spans) *spans = b.spans();
  return b.take();
}

std::string quoted_key(std::string_view k) { return clean_peer_text(k, kKeyShown); }

}  // namespace

Position position_at(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  Position p;
  size_t line_start = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = utf8_count(before.substr(line_start)) + 1;
  return p;
}

Error ParseFailure::to_error() const {
  const size_t l = pos.line, c = pos.column;
  switch (problem) {
    case ParseProblem::kSyntax:
      return Error::make(ErrorKind::kParse, "неверный JSON в строке {}, столбец {}: {}", l, c, detail);
    case ParseProblem::kEndOfInput:
      return Error::make(ErrorKind::kParse, "текст JSON обрывается в строке {}, столбец {}", l, c);
    case ParseProblem::kTrailing:
      return Error::make(ErrorKind::kParse, "лишний текст после JSON в строке {}, столбец {}", l, c);
    case ParseProblem::kDuplicateKey:
      return Error::make(ErrorKind::kParse, "повторный ключ «{}» в строке {}, столбец {}",
                         quoted_key(detail), l, c);
    case ParseProblem::kTooDeep:
      return Error::make(ErrorKind::kLimit, "вложенность JSON глубже {} уровней в строке {}, столбец {}",
                         detail, l, c);
    case ParseProblem::kTooLarge:
      return Error::make(ErrorKind::kLimit, "текст JSON длиннее {} байт", detail);
    case ParseProblem::kNumberRange:
      return Error::make(ErrorKind::kParse, "число вне допустимого диапазона в строке {}, столбец {}", l, c);
  }
  return Error(ErrorKind::kParse, "неверный JSON");
}

std::expected<Json, ParseFailure> parse_detailed(std::string_view text, const ReadOptions& options) {
  return run_parse<Json>(text, options, false, nullptr);
}

std::expected<OrderedJson, ParseFailure> parse_ordered_detailed(std::string_view text,
                                                                const ReadOptions& options) {
  return run_parse<OrderedJson>(text, options, false, nullptr);
}

Result<Json> parse(std::string_view text, const ReadOptions& options) {
  auto r = parse_detailed(text, options);
  if (!r) return fail(r.error().to_error());
  return std::move(*r);
}

Result<OrderedJson> parse_ordered(std::string_view text, const ReadOptions& options) {
  auto r = parse_ordered_detailed(text, options);
  if (!r) return fail(r.error().to_error());
  return std::move(*r);
}

std::expected<Located, ParseFailure> parse_located(std::string_view text, const ReadOptions& options) {
  std::vector<Span> spans;
  auto parsed = run_parse<OrderedJson>(text, options, true, &spans);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  Located out;
  out.text_ = text;
  out.value_ = std::make_unique<OrderedJson>(std::move(*parsed));
  // The spans were recorded in document order, which is the pre-order of the tree
  // since every member was kept in place.
  out.spans_.reserve(spans.size());
  std::vector<const OrderedJson*> todo{out.value_.get()};
  size_t next = 0;
  while (!todo.empty()) {
    const OrderedJson* v = todo.back();
    todo.pop_back();
    if (next < spans.size()) out.spans_.emplace(v, spans[next++]);
    if (v->is_object()) {
      const auto& members = v->get_ref<const OrderedJson::object_t&>();
      for (auto it = members.rbegin(); it != members.rend(); ++it) todo.push_back(&it->second);
    } else if (v->is_array()) {
      const auto& items = v->get_ref<const OrderedJson::array_t&>();
      for (auto it = items.rbegin(); it != items.rend(); ++it) todo.push_back(&*it);
    }
  }
  return out;
}

const Span* Located::span(const OrderedJson& v) const {
  auto it = spans_.find(&v);
  return it == spans_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Typed accessors

namespace {

std::string field_prefix(std::string_view name) {
  return name.empty() ? std::string() : fmt::format("поле «{}»: ", name);
}

std::unexpected<Error> wrong(std::string_view name, std::string_view expected) {
  return fail(ErrorKind::kInvalid, "{}{}", field_prefix(name), expected);
}

}  // namespace

std::string member_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent).append(".").append(key);
  return out;
}

std::string item_path(std::string_view parent, size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

template <class J>
Result<std::string> read_text(const J& v, std::string_view name) {
  if (!v.is_string()) return wrong(name, "ожидался текст");
  return v.template get_ref<const std::string&>();
}

template <class J>
Result<bool> read_bool(const J& v, std::string_view name) {
  if (!v.is_boolean()) return wrong(name, "ожидалось логическое значение (true или false)");
  return v.template get<bool>();
}

template <class J>
Result<uint64_t> read_unsigned(const J& v, std::string_view name, uint64_t max) {
  // Floats (1.0, 1e3, integers beyond 64 bits) are not integers here; nlohmann keeps
  // parsed non-negative integers as unsigned, built ones may be signed.
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.template get<int64_t>() < 0))
    return wrong(name, "ожидалось целое число без знака");
  const uint64_t x = v.is_number_unsigned() ? v.template get<uint64_t>()
                                            : static_cast<uint64_t>(v.template get<int64_t>());
  if (x > max)
    return fail(ErrorKind::kInvalid, "{}ожидалось целое число без знака не больше {}",
                field_prefix(name), max);
  return x;
}

template <class J>
Result<int64_t> read_signed(const J& v, std::string_view name, int64_t min, int64_t max) {
  if (!v.is_number_integer()) return wrong(name, "ожидалось целое число");  // floats included
  bool in_range;
  int64_t x = 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.template get<uint64_t>();
    in_range = max >= 0 && u <= static_cast<uint64_t>(max);
    x = static_cast<int64_t>(u);
  } else {
    x = v.template get<int64_t>();
    in_range = x >= min && x <= max;
  }
  if (!in_range)
    return fail(ErrorKind::kInvalid, "{}ожидалось целое число от {} до {}", field_prefix(name), min, max);
  return x;
}

template <class J>
Status expect_object(const J& v, std::string_view name) {
  if (!v.is_object()) return wrong(name, name.empty() ? "ожидался объект JSON" : "ожидался объект");
  return {};
}

template <class J>
Status expect_array(const J& v, std::string_view name) {
  if (!v.is_array()) return wrong(name, "ожидался массив");
  return {};
}

template <class J>
Result<BasicReader<J>> BasicReader<J>::over(const J& v, std::string path) {
  TRY(expect_object(v, path));
  return BasicReader(&v, std::move(path));
}

template <class J>
const J* BasicReader<J>::find(std::string_view key) const {
  const auto& obj = obj_->template get_ref<const typename J::object_t&>();
  if constexpr (std::is_same_v<J, OrderedJson>) {
    for (const auto& [k, v] : obj)
      if (k == key) return &v;
    return nullptr;
  } else {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
  }
}

template <class J>
bool BasicReader<J>::has(std::string_view key) const {
  const J* m = find(key);
  return m && !m->is_null();
}

template <class J>
Result<const J*> BasicReader<J>::member(std::string_view key) const {
  const J* m = find(key);
  if (!m) return fail(ErrorKind::kInvalid, "нет поля «{}»", path_of(key));
  return m;
}

template <class J>
Result<std::string> BasicReader<J>::text(std::string_view key) const {
  const J* m = TRY(member(key));
  return read_text(*m, path_of(key));
}

template <class J>
Result<std::optional<std::string>> BasicReader<J>::opt_text(std::string_view key) const {
  const J* m = find(key);
  if (!m || m->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(read_text(*m, path_of(key))));
}

template <class J>
Result<std::string> BasicReader<J>::text_or(std::string_view key, std::string_view def) const {
  const J* m = find(key);
  if (!m) return std::string(def);
  return read_text(*m, path_of(key));
}

template <class J>
Result<bool> BasicReader<J>::boolean(std::string_view key) const {
  const J* m = TRY(member(key));
  return read_bool(*m, path_of(key));
}

template <class J>
Result<std::optional<bool>> BasicReader<J>::opt_boolean(std::string_view key) const {
  const J* m = find(key);
  if (!m || m->is_null()) return std::optional<bool>();
  return std::optional<bool>(TRY(read_bool(*m, path_of(key))));
}

template <class J>
Result<bool> BasicReader<J>::boolean_or(std::string_view key, bool def) const {
  const J* m = find(key);
  if (!m) return def;
  return read_bool(*m, path_of(key));
}

template <class J>
Result<BasicReader<J>> BasicReader<J>::object(std::string_view key) const {
  const J* m = TRY(member(key));
  return over(*m, path_of(key));
}

template <class J>
Result<std::optional<BasicReader<J>>> BasicReader<J>::opt_object(std::string_view key) const {
  const J* m = find(key);
  if (!m || m->is_null()) return std::optional<BasicReader>();
  return std::optional<BasicReader>(TRY(over(*m, path_of(key))));
}

template <class J>
Result<const J*> BasicReader<J>::array(std::string_view key) const {
  const J* m = TRY(member(key));
  TRY(expect_array(*m, path_of(key)));
  return m;
}

template <class J>
Result<const J*> BasicReader<J>::opt_array(std::string_view key) const {
  const J* m = find(key);
  if (!m || m->is_null()) return static_cast<const J*>(nullptr);
  TRY(expect_array(*m, path_of(key)));
  return m;
}

template class BasicReader<Json>;
template class BasicReader<OrderedJson>;

#define KORVEL_JSON_INSTANTIATE_(J)                                                          \
  template Result<std::string> read_text<J>(const J&, std::string_view);                     \
  template Result<bool> read_bool<J>(const J&, std::string_view);                            \
  template Result<uint64_t> read_unsigned<J>(const J&, std::string_view, uint64_t);          \
  template Result<int64_t> read_signed<J>(const J&, std::string_view, int64_t, int64_t);     \
  template Status expect_object<J>(const J&, std::string_view);                              \
  template Status expect_array<J>(const J&, std::string_view);                               \
  template std::string unexpected_text<J>(const J&);                                         \
  template std::string invalid_type_text<J>(const J&, std::string_view);                     \
  template std::string invalid_value_text<J>(const J&, std::string_view);

// ---------------------------------------------------------------------------
// Link record decoding texts

namespace {

// Plain decimal (never an exponent) of the shortest round-trip digits, padded with
// zeros, with ".0" when there is no fraction: 1e3 → "1000.0", 2^64 → "18446744073709552000.0".
std::string plain_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e±xx
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant.starts_with('-')) {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp >= 0) {
    const size_t whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole).append(".").append(digits, whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// A string as the messages quote it: in double quotes, with \" \\ \n \r \t \0 and
// \u{..} for other control characters.
std::string quoted_debug(std::string_view raw) {
  const std::string s = utf8_sanitize(raw);
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F)
          out += fmt::format("\\u{{{:x}}}", b);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string expect_struct(std::string_view record) { return fmt::format("struct {}", record); }

std::string expect_struct_len(std::string_view record, size_t fields) {
  return fmt::format("struct {} with {} elements", record, fields);
}

template <class J>
std::string unexpected_text(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded: return "null";
    case J::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_unsigned: return fmt::format("integer `{}`", v.template get<uint64_t>());
    case J::value_t::number_integer: return fmt::format("integer `{}`", v.template get<int64_t>());
    case J::value_t::number_float:
      return fmt::format("floating point `{}`", plain_float(v.template get<double>()));
    case J::value_t::string: return "string " + quoted_debug(v.template get_ref<const std::string&>());
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    case J::value_t::binary: return "byte array";
  }
  return "null";
}

template <class J>
std::string invalid_type_text(const J& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

template <class J>
std::string invalid_value_text(const J& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected);
}

std::string missing_field_text(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field_text(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string invalid_length_text(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string with_position(std::string_view message, Position pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

KORVEL_JSON_INSTANTIATE_(Json)
KORVEL_JSON_INSTANTIATE_(OrderedJson)

// ---------------------------------------------------------------------------
// Writing

namespace {

template <class J>
std::string dump_with(const J& v, int indent) {
  try {
    return v.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    // Unreachable: with `replace` nlohmann has nothing left to refuse.
    return "null";
  }
}

void canonical_string(std::string& out, std::string_view raw) {
  std::string fixed;
  std::string_view s = raw;
  if (!utf8_valid(raw)) {
    fixed = utf8_sanitize(raw);
    s = fixed;
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void canonical_value(std::string& out, const Json& v) {
  char buf[64];
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:  // not JSON; never produced by the reader
      out += "null";
      return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      if (d == 0) {  // also -0.0, whose "-0" would read back as the integer 0
        out += '0';
        return;
      }
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::string: canonical_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        canonical_value(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // std::map orders keys as byte strings (char_traits compares as unsigned char).
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        canonical_string(out, k);
        out += ':';
        canonical_value(out, item);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string dump_compact(const Json& v) { return dump_with(v, -1); }
std::string dump_compact(const OrderedJson& v) { return dump_with(v, -1); }
std::string dump_pretty(const OrderedJson& v) { return dump_with(v, 2); }
std::string dump_pretty(const Json& v) { return dump_with(v, 2); }

std::string dump_canonical(const Json& v) {
  std::string out;
  canonical_value(out, v);
  return out;
}

}  // namespace korvel::json
