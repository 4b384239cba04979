/*
 * Reads JSON text into nlohmann documents, gives typed access to their members with errors that
 * name the field, words the errors of record decoding, and writes documents back as compact,
 * indented or canonical text. Reading runs through run_parse: a Scanner cuts the text into tokens
 * and checks the grammar, and pushes what it finds into a Builder, which owns the growing tree,
 * enforces depth and duplicate keys and keeps the failure. Neither of the two recurses; open
 * containers sit in a vector in each, and the two vectors have to stay in step. Once a step has
 * returned false the parse is over and only the failure may be used. BasicReader works on a
 * finished document that somebody else owns and carries a path along for its messages.
 */
#include "base/json.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace korvel::json {
namespace {

// ---------------------------------------------------------------------------
// The strict reader: a scanner of our own feeds a builder that makes the document, so
// that duplicate keys, depth and positions are decided here. nlohmann's lexer is not
// used for reading: it keeps the raw text of each token beside its value, so one long
// string would be held three times over; the scanner decodes a string once, into a
// buffer of its final size. Positions and messages are those nlohmann's parser gives,
// so a damaged file reads the same as it always has.

// Objects of ordered documents are vectors searched linearly by nlohmann; past this
// size a key index keeps duplicate checks linear overall.
constexpr size_t kIndexFrom = 16;
constexpr size_t kKeyShown = 80;  // characters of a key quoted in a message

// These become the detail of a kSyntax failure, which to_error() prints after the line and column.
constexpr std::string_view kBadUtf8 = "неверная последовательность UTF-8";
constexpr std::string_view kRawControl = "управляющий символ в строке должен быть экранирован";
constexpr std::string_view kBadEscapeU = "неверная последовательность \\u";
constexpr std::string_view kBadEscape = "неверный знак после обратной косой черты";
constexpr std::string_view kWantKey = "ожидался ключ в кавычках";
constexpr std::string_view kBadNumber = "неверное число";
constexpr std::string_view kBadWord = "неизвестное слово (ожидались true, false или null)";
constexpr std::string_view kWantColon = "ожидалось «:»";
constexpr std::string_view kWantObjectNext = "ожидалось «,» или «}»";
constexpr std::string_view kWantArrayNext = "ожидалось «,» или «]»";
constexpr std::string_view kWantValue = "ожидалось значение";

// Builds the tree from the scanner's calls. State alone decides where a value lands: in the root
// when no container is open, at the end of the innermost array, or in slot_ for an object. So a
// key() must come before each member value, and each successful open() needs one close().
template <class J>
class Builder {
 public:
  using string_t = typename J::string_t;
  using object_t = typename J::object_t;
  using array_t = typename J::array_t;

  Builder(std::string_view text, const ReadOptions& options, bool keep_all)
      : text_(text), options_(options), keep_all_(keep_all) {}

  // A number, text, boolean or null whose text is [begin, end).
  void scalar(J&& v, size_t begin, size_t end) { place(std::move(v), begin, end); }

  // An object or array opened by the byte at `begin`; false when nested too deep.
  bool open(J&& v, size_t begin) {
    // Checked before anything is placed, so max_depth is the number of containers that may be open
    // at once. With a limit of 2, "[[1]]" passes and the third bracket of "[[[" fails; with 0 only
    // a bare scalar can be read.
    if (frames_.size() >= options_.max_depth)
      return fail_at(ParseProblem::kTooDeep, begin, std::to_string(options_.max_depth));
    // The end given here is provisional: the closing bracket has not been seen yet, and close()
    // puts the real end into the span.
    J* at = place(std::move(v), begin, begin + 1);
    // place() has just appended this container's span, so its index is the size less one. An index
    // is kept rather than a pointer because spans_ grows, and may move, while the children are
    // read. Without spans the number is not used.
    frames_.push_back(Frame{at, spans_.size() - (keep_all_ ? 1 : 0), nullptr});
    return true;
  }

  // The innermost open value ends just before `end`.
  void close(size_t end) {
    if (keep_all_) spans_[frames_.back().span].end = end;
    frames_.pop_back();
  }

  // The key of the next member of the innermost (open) object, its text [begin, end).
  bool key(string_t&& k, size_t begin, size_t end) {
    Frame& f = frames_.back();
    object_t& obj = f.node->template get_ref<object_t&>();
    // place() copies these into the span of the member's value. A container's span is pushed when
    // it opens, before its own first key can overwrite them.
    key_begin_ = begin;
    key_end_ = end;
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // The cast reaches the vector underneath nlohmann's ordered map. Appending to it directly
      // avoids the map's own linear search on insertion and lets a repeated key in when keep_all_
      // is set.
      auto& members = static_cast<typename object_t::Container&>(obj);
      // With keep_all_ repeated members stay side by side and options_.duplicates is not
      // consulted.
      if (!keep_all_) {
        const size_t found = find_ordered(f, members, k);
        if (found != SIZE_MAX) {
          if (options_.duplicates == DuplicateKeys::kRefuse) return duplicate(k, begin);
          // The last value wins but keeps the first one's position: {"a":1,"b":2,"a":3} gives a=3,
          // then b=2.
          members[found].second = nullptr;
          slot_ = &members[found].second;
          return true;
        }
        // Has to run before k is moved from below. The size before the append is the index the new
        // member is about to get.
        if (f.index) f.index->emplace(k, members.size());
      }
      members.emplace_back(std::move(k), nullptr);
      slot_ = &members.back().second;
    } else {
      // try_emplace leaves k alone when the key is already there and otherwise makes a null
      // member, which place() overwrites with the value.
      auto [it, inserted] = obj.try_emplace(std::move(k));
      if (!inserted) {
        if (options_.duplicates == DuplicateKeys::kRefuse) return duplicate(it->first, begin);
        it->second = nullptr;
      }
      slot_ = &it->second;
    }
    return true;
  }

  // Always false, so that a caller can return it.
  bool fail_at(ParseProblem p, size_t offset, std::string detail) {
    // The line and column are worked out by scanning the text from its start, a cost paid only
    // here, once the parse has failed.
    failure_ = ParseFailure{p, offset, position_at(text_, offset), std::move(detail)};
    return false;
  }

  // After a successful read.
  J take() { return std::move(root_); }
  const std::vector<Span>& spans() const { return spans_; }
  const ParseFailure& failure() const { return failure_; }

 private:
  // One open object or array.
  struct Frame {
    // Points into the parent's storage, or at root_. It stays valid while the frame is open
    // because a parent gains no element until its open child is closed.
    J* node;
    size_t span;  // index in spans_ (when keeping spans)
    std::unique_ptr<std::unordered_map<string_t, size_t>> index;  // ordered objects only
  };

  // Index of the member named k, or SIZE_MAX. Objects with fewer than kIndexFrom members are
  // scanned. The 17th distinct key finds 16 members, so the map is built from those, and key()
  // adds each later one itself; without that addition later duplicates would go unnoticed.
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

  // Stores a value where the state says it belongs and returns its address. For an array item the
  // address holds only until the next item is appended, which is enough for open(), as no sibling
  // can arrive before close().
  J* place(J&& v, size_t begin, size_t end) {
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
      // open() calls place() before it pushes its own frame, so frames_.back() is still the parent
      // here. Array items and the root get a key range of 0, 0.
      const bool member = !frames_.empty() && frames_.back().node->is_object();
      spans_.push_back(Span{begin, end, member ? key_begin_ : 0, member ? key_end_ : 0});
    }
    return at;
  }

  bool duplicate(const string_t& k, size_t at) { return fail_at(ParseProblem::kDuplicateKey, at, k); }

  std::string_view text_;
  // Held by reference, so the options have to outlive the builder.
  const ReadOptions& options_;
  const bool keep_all_;  // keep duplicate members and record spans
  J root_;
  std::vector<Frame> frames_;
  J* slot_ = nullptr;  // the member value the next value goes to
  size_t key_begin_ = 0, key_end_ = 0;
  ParseFailure failure_;
  std::vector<Span> spans_;  // in document order
};

// The C locale's strtod: the decimal point is '.' whatever the process's locale says.
double c_strtod(std::string_view digits) {
  // Made once, on first use, and kept for the life of the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char small[64];
  std::string large;
  const char* p = small;
  // strtod needs a terminating NUL, which a slice of the text does not have, so the digits are
  // copied. Up to 63 characters fit the stack buffer with their NUL; 64 or more go to the heap.
  if (digits.size() < sizeof small) {
    std::memcpy(small, digits.data(), digits.size());
    small[digits.size()] = '\0';
  } else {
    large.assign(digits);
    p = large.c_str();
  }
  // If the C locale could not be created, plain strtod is used, which follows the locale the
  // process has set.
  return c_locale != nullptr ? ::strtod_l(p, nullptr, c_locale) : std::strtod(p, nullptr);
}

// Only JSON's four white space characters; a vertical tab or form feed between tokens is an error.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes a string takes as they are: printable ASCII but the quote and the backslash.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends cp as one to four bytes of UTF-8: U+20AC becomes E2 82 AC. The code point is not checked
// here; string() has already refused lone surrogates, and a surrogate pair cannot go beyond
// U+10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one JSON text into a Builder. The grammar is RFC 8259's; a NUL byte outside a
// string is an unexpected character like any other.
template <class J>
class Scanner {
 public:
  Scanner(std::string_view text, Builder<J>& out) : t_(text), n_(text.size()), out_(out) {}

  // False once the builder holds the failure.
  bool run() {
    // An EF that ends the text, or EF BB alone, counts as a text cut short; an EF followed by
    // another byte is a syntax error at that byte.
    if (n_ > 0 && byte(0) == 0xEF) {  // a byte-order mark, which must be whole
      for (size_t k = 1; k < 3; ++k) {
        if (k >= n_) return out_.fail_at(ParseProblem::kEndOfInput, n_, {});
        if (byte(k) != (k == 1 ? 0xBB : 0xBF)) return syntax(k, kWantValue);
      }
      pos_ = 3;
    }
    // Mirrors the builder's open frames, except that an empty container is opened and closed at
    // once and does not get here. Keeping this on the heap means deep nesting does not use up the
    // call stack.
    std::vector<bool> in_array;  // the open values, innermost last
    Token tok = next();
    // At the top of each round tok is the first token of a value. For {"a":[1]}: the brace opens,
    // member() takes the key and colon and leaves tok on the bracket; the bracket opens and tok
    // becomes 1; that value is complete, and the inner loop then closes the array, the object and
    // the text.
    for (;;) {
      // `tok` starts a value.
      switch (tok.kind) {
        case Tok::kBeginObject:
          if (!out_.open(J(J::value_t::object), tok.begin)) return false;
          tok = next();
          if (tok.kind == Tok::kEndObject) {
            out_.close(tok.end);
            // Leaves only the switch: an empty container is already a complete value and goes on
            // to the inner loop. The non-empty case below continues instead, with tok already on
            // its first member's value.
            break;
          }
          if (!member(tok)) return false;
          in_array.push_back(false);
          continue;
        case Tok::kBeginArray:
          if (!out_.open(J(J::value_t::array), tok.begin)) return false;
          tok = next();
          if (tok.kind == Tok::kEndArray) {
            out_.close(tok.end);
            break;
          }
          in_array.push_back(true);
          continue;
        case Tok::kString:
          out_.scalar(J(std::move(str_)), tok.begin, tok.end);
          break;
        case Tok::kNumber: {
          J v;
          // A number that is too large is reported at its last digit.
          if (!number(tok, v)) return out_.fail_at(ParseProblem::kNumberRange, tok.end - 1, {});
          out_.scalar(std::move(v), tok.begin, tok.end);
          break;
        }
        case Tok::kTrue:
          out_.scalar(J(true), tok.begin, tok.end);
          break;
        case Tok::kFalse:
          out_.scalar(J(false), tok.begin, tok.end);
          break;
        case Tok::kNull:
          out_.scalar(J(nullptr), tok.begin, tok.end);
          break;
        default:
          return unexpected(tok, kWantValue);
      }
      // A value is complete; so is every open value it was the last of.
      for (;;) {
        if (in_array.empty()) return finish();
        tok = next();
        if (tok.kind == Tok::kComma) {
          // The token after a comma must begin another item, so trailing commas fail: in "[1,]"
          // the bracket reaches the default case above and a value is wanted, in {"a":1,} member()
          // asks for a key.
          tok = next();
          if (!in_array.back() && !member(tok)) return false;
          break;
        }
        if (tok.kind == (in_array.back() ? Tok::kEndArray : Tok::kEndObject)) {
          out_.close(tok.end);
          in_array.pop_back();
          // Closing a container completes a value of the one around it, so the same question is
          // asked again one level out.
          continue;
        }
        return unexpected(tok, in_array.back() ? kWantArrayNext : kWantObjectNext);
      }
    }
  }

 private:
  enum class Tok : uint8_t {
    kBeginObject, kEndObject, kBeginArray, kEndArray, kColon, kComma,
    kString, kNumber, kTrue, kFalse, kNull,
    kOther,  // a structural byte where none belongs (a NUL)
    kEnd,    // the text has ended
    kBad,    // not a token: `end` is where it broke, or the text's end
  };
  // What a bad token was, for the message.
  enum class Bad : uint8_t { kWord, kNumber, kUtf8, kControl, kEscapeU, kEscape };
  struct Token {
    Tok kind;
    size_t begin;
    size_t end;
    Bad bad = Bad::kWord;
  };

  unsigned char byte(size_t i) const { return static_cast<unsigned char>(t_[i]); }

  // The place of the break is clamped to the text's length, since some callers compute an offset
  // past it. An end equal to n_ is what makes unexpected() report a text cut short rather than a
  // syntax error. pos_ is not moved, as nothing is read after a bad token.
  Token bad(size_t begin, size_t at, Bad why) { return Token{Tok::kBad, begin, std::min(at, n_), why}; }

  Token take(Tok kind, size_t begin, size_t end) {
    pos_ = end;
    return Token{kind, begin, end};
  }

  Token next() {
    size_t i = pos_;
    while (i < n_ && is_space(t_[i])) ++i;
    if (i >= n_) return take(Tok::kEnd, n_, n_);
    switch (t_[i]) {
      case '{': return take(Tok::kBeginObject, i, i + 1);
      case '}': return take(Tok::kEndObject, i, i + 1);
      case '[': return take(Tok::kBeginArray, i, i + 1);
      case ']': return take(Tok::kEndArray, i, i + 1);
      case ':': return take(Tok::kColon, i, i + 1);
      case ',': return take(Tok::kComma, i, i + 1);
      case '\0': return take(Tok::kOther, i, i + 1);
      case 't': return word(i, "true", Tok::kTrue);
      case 'f': return word(i, "false", Tok::kFalse);
      case 'n': return word(i, "null", Tok::kNull);
      case '"': return string(i);
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number_token(i);
      default:
        return bad(i, i, Bad::kWord);
    }
  }

  // The first letter was matched by the caller's switch, so comparison starts at 1. "trux" breaks
  // at the x, while "tru" at the end of the text breaks at n_. What follows a whole word is not
  // looked at: in "[truex]" the x is met as the next token.
  Token word(size_t i, std::string_view w, Tok kind) {
    for (size_t k = 1; k < w.size(); ++k)
      if (i + k >= n_ || t_[i + k] != w[k]) return bad(i, i + k, Bad::kWord);
    return take(kind, i, i + w.size());
  }

  // Finds how far the number reaches; its value is worked out later by number().
  Token number_token(size_t i) {
    auto digit = [&](size_t k) { return k < n_ && t_[k] >= '0' && t_[k] <= '9'; };
    size_t k = i;
    // digit() checks the range, so past this line t_[k] exists and is a digit. A lone minus breaks
    // at the byte after it.
    if (t_[k] == '-' && !digit(++k)) return bad(i, k, Bad::kNumber);
    // A leading zero stands alone: "01" gives the token 0, and the 1 is then refused as text where
    // none belongs.
    if (t_[k] == '0') {
      ++k;
    } else {
      while (digit(k)) ++k;
    }
    if (k < n_ && t_[k] == '.') {
      if (!digit(++k)) return bad(i, k, Bad::kNumber);
      while (digit(k)) ++k;
    }
    if (k < n_ && (t_[k] == 'e' || t_[k] == 'E')) {
      ++k;
      if (k < n_ && (t_[k] == '+' || t_[k] == '-')) ++k;
      if (!digit(k)) return bad(i, k, Bad::kNumber);
      while (digit(k)) ++k;
    }
    return take(Tok::kNumber, i, k);
  }

  // The value of a number token; false when it is beyond a double. Integers that do not
  // fit 64 bits become floating-point numbers.
  bool number(const Token& tok, J& out) const {
    const std::string_view s = t_.substr(tok.begin, tok.end - tok.begin);
    // Without a point or exponent the token is tried as an integer. A minus sign selects the
    // signed type and anything else the unsigned one, so 5 is stored unsigned and -5 signed.
    // 18446744073709551615 still fits; one more overflows from_chars and drops through to the
    // double below.
    if (s.find_first_of(".eE") == std::string_view::npos) {
      if (s[0] == '-') {
        int64_t v = 0;
        if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) {
          out = J(static_cast<typename J::number_integer_t>(v));
          return true;
        }
      } else {
        uint64_t v = 0;
        if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) {
          out = J(static_cast<typename J::number_unsigned_t>(v));
          return true;
        }
      }
    }
    const double d = c_strtod(s);
    // 1e400 becomes infinity and is refused, while 1e-400 underflows to a finite value and is
    // accepted.
    if (!std::isfinite(d)) return false;
    out = J(static_cast<typename J::number_float_t>(d));
    return true;
  }

  // A string from its opening quote at `i`; the value goes to str_.
  Token string(size_t i) {
    // The closing quote is found first, so that the value gets its buffer once; a string
    // that has none is only checked for where it breaks.
    size_t q = i + 1;
    while (q < n_ && t_[q] != '"') q += t_[q] == '\\' ? 2 : 1;
    // The search steps over each backslash together with the byte after it, so a backslash at the
    // very end leaves q at n_ + 1; hence the comparison with < here.
    const bool keep = q < n_;
    str_.clear();
    if (keep) str_.reserve(q - i - 1);
    size_t k = i + 1;
    for (;;) {
      // Extends the run over plain ASCII and whole UTF-8 sequences until a quote, backslash,
      // control byte or the end, so that the stretch is copied by a single append.
      size_t run = k;
      for (;;) {
        while (run < n_ && is_plain(byte(run))) ++run;
        if (run >= n_ || byte(run) < 0x80) break;
        size_t at = 0;
        const size_t len = utf8_sequence(run, at);
        if (len == 0) return bad(i, at, Bad::kUtf8);
        run += len;
      }
      if (keep) str_.append(t_.data() + k, run - k);
      k = run;
      // The reason given does not matter here: an end at n_ is reported as a text cut short.
      if (k >= n_) return bad(i, n_, Bad::kControl);
      const char c = t_[k];
      if (c == '"') return take(Tok::kString, i, k + 1);
      // Quote and backslash aside, only bytes below 0x20 can stop a run, so this is a raw control
      // character.
      if (c != '\\') return bad(i, k, Bad::kControl);
      if (k + 1 >= n_) return bad(i, n_, Bad::kEscape);
      char plain = 0;
      switch (t_[k + 1]) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return bad(i, k + 1, Bad::kEscape);
      }
      if (t_[k + 1] != 'u') {
        if (keep) str_ += plain;
        k += 2;
        continue;
      }
      size_t at = k + 2;
      int32_t cp = hex4(at);
      if (cp < 0) return bad(i, at, Bad::kEscapeU);
      at += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (at >= n_ || t_[at] != '\\') return bad(i, at, Bad::kEscapeU);
        if (at + 1 >= n_ || t_[at + 1] != 'u') return bad(i, at + 1, Bad::kEscapeU);
        size_t low_at = at + 2;
        const int32_t low = hex4(low_at);
        if (low < 0) return bad(i, low_at, Bad::kEscapeU);
        // Four good digits that are not a low surrogate are reported at the last of them, as is a
        // lone low surrogate below.
        if (low < 0xDC00 || low > 0xDFFF) return bad(i, low_at + 3, Bad::kEscapeU);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        at = low_at + 4;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return bad(i, at - 1, Bad::kEscapeU);
      }
      if (keep) append_utf8(str_, static_cast<uint32_t>(cp));
      k = at;
    }
  }

  // Four hex digits from `at`: their value, or -1 with `at` moved to the first that is not one.
  int32_t hex4(size_t& at) const {
    int32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const int d = at + j < n_ ? hex_digit(t_[at + j]) : -1;
      if (d < 0) {
        at += j;
        return -1;
      }
      v = v << 4 | d;
    }
    return v;
  }

  // The length of the well-formed UTF-8 sequence at `i` (shortest form, no surrogates,
  // at most U+10FFFF); 0 with `bad_at` on the byte that breaks it.
  size_t utf8_sequence(size_t i, size_t& bad_at) const {
    const unsigned char c = byte(i);
    size_t more;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. They, stray
    // continuation bytes and anything above F4 break at the lead byte itself.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      // The narrowed second byte does the finer checks: after E0 anything below A0 would fit in
      // two bytes, after ED anything above 9F would be a surrogate, after F0 anything below 90
      // would fit in three, and after F4 anything above 8F would pass U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      bad_at = i;
      return 0;
    }
    for (size_t j = 1; j <= more; ++j) {
      // A sequence cut off by the end of the text has its bad byte at n_, which again reads as a
      // text that ends early.
      const unsigned char b = i + j < n_ ? byte(i + j) : 0;
      if (i + j >= n_ || b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) {
        bad_at = i + j;
        return 0;
      }
    }
    return more + 1;
  }

  // `tok` must be the key of a member: takes it and its ':', and reads the token that
  // starts the member's value into `tok`.
  bool member(Token& tok) {
    if (tok.kind != Tok::kString) return unexpected(tok, kWantKey, true);
    // The key is handed over before the colon is checked, so a refused duplicate is reported ahead
    // of a missing colon. str_ has been moved from afterwards; string() clears it before the next
    // use.
    if (!out_.key(std::move(str_), tok.begin, tok.end)) return false;
    tok = next();
    if (tok.kind != Tok::kColon) return unexpected(tok, kWantColon);
    tok = next();
    return true;
  }

  // After the top-level value only white space may follow.
  bool finish() {
    // Looks at the bytes directly instead of calling next(), so whatever follows, well-formed or
    // not, is reported as trailing text at its first byte.
    size_t k = pos_;
    while (k < n_ && is_space(t_[k])) ++k;
    if (k < n_) return out_.fail_at(ParseProblem::kTrailing, k, {});
    return true;
  }

  bool syntax(size_t at, std::string_view detail) {
    return out_.fail_at(ParseProblem::kSyntax, at, std::string(detail));
  }

  // `tok` where something else was `wanted`. A broken token is named by what broke it,
  // except that a key position names the key (unless the string itself broke); a whole
  // token is placed at its last byte.
  bool unexpected(const Token& tok, std::string_view wanted, bool at_key = false) {
    if (tok.kind == Tok::kEnd || (tok.kind == Tok::kBad && tok.end >= n_))
      return out_.fail_at(ParseProblem::kEndOfInput, n_, {});
    // In "[1 true]" the stray word covers offsets 3 to 6 and is reported at 6.
    if (tok.kind != Tok::kBad) return syntax(tok.end - 1, wanted);
    switch (tok.bad) {
      case Bad::kUtf8: return syntax(tok.end, kBadUtf8);
      case Bad::kControl: return syntax(tok.end, kRawControl);
      case Bad::kEscapeU: return syntax(tok.end, kBadEscapeU);
      case Bad::kEscape: return syntax(tok.end, kBadEscape);
      // For {x:1} the message asks for a quoted key, which helps more there than a list of the
      // known words.
      case Bad::kNumber: return syntax(tok.end, at_key ? kWantKey : kBadNumber);
      case Bad::kWord: return syntax(tok.end, at_key ? kWantKey : kBadWord);
    }
    return syntax(tok.end, wanted);
  }

  std::string_view t_;
  size_t n_;
  Builder<J>& out_;
  size_t pos_ = 0;   // just after the last token taken
  std::string str_;  // the value of the last string token
};

// Shared by all the parse functions. A size limit of 0 means none; otherwise the length is
// compared before a byte is scanned, and that failure has no position of its own. Spans are handed
// out only after a successful read.
template <class J>
std::expected<J, ParseFailure> run_parse(std::string_view text, const ReadOptions& options,
                                         bool keep_all, std::vector<Span>* spans) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes)
    return std::unexpected(ParseFailure{ParseProblem::kTooLarge, 0, Position{},
                                        std::to_string(options.max_bytes)});
  Builder<J> b(text, options, keep_all);
  if (!Scanner<J>(text, b).run()) return std::unexpected(b.failure());
  if (spans) *spans = b.spans();
  return b.take();
}

std::string quoted_key(std::string_view k) { return clean_peer_text(k, kKeyShown); }

}  // namespace

// An offset past the end is clamped to it. Only "\n" starts a new line, and the column is one more
// than the characters since then: in "{\n  x" the x at offset 4 is in column 3.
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

// What `detail` holds depends on the problem: a message for kSyntax, the key itself for
// kDuplicateKey, the limit that was passed for kTooDeep and kTooLarge. Those two limits give
// kLimit errors and everything else kParse, so a caller can tell a refusal by size from damaged
// text.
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

// Parses while keeping the place in the text of each value. Repeated members are kept whatever
// options.duplicates says; a caller that cares has to look for them.
std::expected<Located, ParseFailure> parse_located(std::string_view text, const ReadOptions& options) {
  std::vector<Span> spans;
  auto parsed = run_parse<OrderedJson>(text, options, true, &spans);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  Located out;
  out.text_ = text;
  // The document moves to the heap before any address is taken. The nodes' addresses are the keys
  // of spans_, and this way they survive a move of the Located object itself.
  out.value_ = std::make_unique<OrderedJson>(std::move(*parsed));
  // The spans were recorded in document order, which is the pre-order of the tree
  // since every member was kept in place.
  out.spans_.reserve(spans.size());
  // Walks the tree with a stack of its own, pushing children in reverse so that the first is
  // popped first. {"a":[1,2],"b":3} is visited as the object, the array, 1, 2, 3, which is the
  // order in which place() pushed the spans.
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

// Looks up by address, not by value: v has to be a node of this very document. A copy of a node,
// however equal, gives null.
const Span* Located::span(const OrderedJson& v) const {
  auto it = spans_.find(&v);
  return it == spans_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Typed accessors

namespace {

// An empty name, as for a top-level value, gives no prefix, so the message starts with what was
// expected.
std::string field_prefix(std::string_view name) {
  return name.empty() ? std::string() : fmt::format("поле «{}»: ", name);
}

std::unexpected<Error> wrong(std::string_view name, std::string_view expected) {
  return fail(ErrorKind::kInvalid, "{}{}", field_prefix(name), expected);
}

}  // namespace

// "a" and "b" give "a.b", and an empty parent gives just the key. Dots within a key are not
// escaped, so the result is for messages and not for looking values up.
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
  // The check above has refused negative values, so the cast from the signed type keeps the number
  // as it is.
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
    // The test of max's sign comes first, as a negative max cast to unsigned would become huge and
    // let every value through.
    in_range = max >= 0 && u <= static_cast<uint64_t>(max);
    // Wraps for values above the int64_t range, but in_range is false for those and x is not
    // returned.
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

// The only way here to make a reader, which is why find() can take obj_ for an object without
// checking. The reader is given the address of v and not a copy, so the document has to outlive
// it.
template <class J>
Result<BasicReader<J>> BasicReader<J>::over(const J& v, std::string path) {
  TRY(expect_object(v, path));
  return BasicReader(&v, std::move(path));
}

// Pointer to the member's value inside the document, or null. An ordered object is scanned from
// the front, so among the repeated keys that parse_located() keeps, the first is found.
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

// A null member counts as absent here and in the opt_ readers. The plain readers and the _or ones
// treat it as present, so for {"a":null} text("a") and text_or("a", ...) fail with a type error
// while opt_text("a") is empty.
template <class J>
bool BasicReader<J>::has(std::string_view key) const {
  const J* m = find(key);
  return m && !m->is_null();
}

// Refuses only a missing key; a null passes and is left to the type check of the caller.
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

// The default stands in for a missing key only. A value of the wrong type, null included, is an
// error and is not replaced.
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

// The inner reader gets path_of(key) as its own path, so its errors name the place within the
// whole document.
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

// Success with a null pointer means missing or null, so the pointer has to be tested before use.
// An empty array gives a pointer that is not null.
template <class J>
Result<const J*> BasicReader<J>::opt_array(std::string_view key) const {
  const J* m = find(key);
  if (!m || m->is_null()) return static_cast<const J*>(nullptr);
  TRY(expect_array(*m, path_of(key)));
  return m;
}

// The member bodies live in this .cpp, so these two document types are the ones other sources can
// link against.
template class BasicReader<Json>;
template class BasicReader<OrderedJson>;

// Defined here but used further down, since an explicit instantiation needs the template's
// definition before it and the last three templates follow below.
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
  // The shortest form has at most 17 digits, so with sign, point and exponent it fits the buffer
  // easily and the error code need not be looked at.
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
  // from_chars accepts a minus sign but not a plus, so "e+03" is read from the 0 and "e-03" from
  // the minus.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp >= 0) {
    // The number of digits before the point. 1000 arrives as digits "1" with exponent 3, so whole
    // is 4 and three zeros are added before ".0". 12.5 arrives as "125" with exponent 1 and is
    // split after two digits.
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
    // 0.00125 arrives as "125" with exponent -3: two zeros go between the point and the digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// A string as the messages quote it: in double quotes, with \" \\ \n \r \t \0 and
// \u{..} for other control characters.
std::string quoted_debug(std::string_view raw) {
  // Cleaned first, so the loop can go byte by byte: bytes from 0x80 up belong to longer characters
  // and are passed on unchanged.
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

// This and expect_struct_len() build the `expected` part for the texts below.
std::string expect_struct(std::string_view record) { return fmt::format("struct {}", record); }

std::string expect_struct_len(std::string_view record, size_t fields) {
  return fmt::format("struct {} with {} elements", record, fields);
}

// Names the value that was found, for the two texts below: -5 gives "integer `-5`" and 1e3 gives
// "floating point `1000.0`", so that a float stays recognisable. Containers are named by kind only
// and their contents are left out.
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

// A negative indent gives a single line, and 0 or more breaks lines. Characters beyond ASCII are
// written as they are, and invalid UTF-8 is replaced instead of throwing.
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
  // Owns the repaired text that s may point to, so it has to live as long as the loop. Valid input
  // is used in place without a copy.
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

// Appends v to out with no white space and one fixed spelling for each value. It calls itself for
// each level, so the call stack grows with nesting; documents read here are bounded by max_depth,
// but one built in code is not.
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
      // JSON has no spelling for NaN or the infinities.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      if (d == 0) {  // also -0.0, whose "-0" would read back as the integer 0
        out += '0';
        return;
      }
      // Without a format argument to_chars picks the shortest text that reads back as the same
      // double, with or without an exponent: 0.1 gives "0.1" and 100000.0 gives "1e+05". A whole
      // value such as 1000.0 gives "1000", the same text as the integer.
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

// Takes Json only, as its sorted keys make the text independent of the order in which members were
// added: {"b":1,"a":[true,1.50]} gives {"a":[true,1.5],"b":1}. Changing any spelling used above
// changes the bytes for documents that are otherwise the same.
std::string dump_canonical(const Json& v) {
  std::string out;
  canonical_value(out, v);
  return out;
}

}  // namespace korvel::json
