#include "base/json.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "tests/support/test_util.h"

namespace korvel::json {
namespace {

const std::string R(kReplacementChar);

// ---------------------------------------------------------------------------
// Reader

struct ParseCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads
};

const ParseCase kParseCases[] = {
    {"object", R"({"a": [1, -2, 3.5, "x", true, null, {}]})", ""},
    {"scalar", "42", ""},
    {"trailing_whitespace", "{}\n \t\r\n", ""},
    {"same_key_other_objects", R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}}])", ""},
    {"bom", "\xEF\xBB\xBF{\"a\": 1}", ""},
    {"duplicate", R"({"max_media_mb": 1, "max_media_mb": 2})",
     "повторный ключ «max_media_mb» в строке 1, столбец 21"},
    {"duplicate_nested", R"({"a": {"b": 1, "c": 2, "b": 3}})", "повторный ключ «b» в строке 1, столбец 24"},
    {"duplicate_escaped", R"({"a": 1, "\u0061": 2})", "повторный ключ «a» в строке 1, столбец 10"},
    {"duplicate_line", "{\n  \"a\": 1,\n  \"a\": 2\n}", "повторный ключ «a» в строке 3, столбец 3"},
    // Columns count characters, not bytes.
    {"duplicate_column_chars", "{\"ё\": 1, \"ё\": 2}", "повторный ключ «ё» в строке 1, столбец 10"},
    {"duplicate_control_in_key", "{\"a\\n\": 1, \"a\\n\": 2}", "повторный ключ «a» в строке 1, столбец 12"},
    {"trailing_word", "{} x", "лишний текст после JSON в строке 1, столбец 4"},
    {"trailing_value", "{}{}", "лишний текст после JSON в строке 1, столбец 3"},
    {"trailing_number", "1 2", "лишний текст после JSON в строке 1, столбец 3"},
    {"trailing_comma", "\"a\" ,", "лишний текст после JSON в строке 1, столбец 5"},
    {"trailing_next_line", "[1]\n]", "лишний текст после JSON в строке 2, столбец 1"},
    {"empty", "", "текст JSON обрывается в строке 1, столбец 1"},
    {"blank", "  \n", "текст JSON обрывается в строке 2, столбец 1"},
    {"open_object", R"({"a": )", "текст JSON обрывается в строке 1, столбец 7"},
    {"open_array", "[1, 2", "текст JSON обрывается в строке 1, столбец 6"},
    {"open_string", R"(["abc)", "текст JSON обрывается в строке 1, столбец 6"},
    {"no_colon", R"({"a" 1})", "неверный JSON в строке 1, столбец 6: ожидалось «:»"},
    {"bare_key", "{a: 1}", "неверный JSON в строке 1, столбец 2: ожидался ключ в кавычках"},
    {"missing_comma", "[1 2]", "неверный JSON в строке 1, столбец 4: ожидалось «,» или «]»"},
    {"object_missing_comma", R"({"a": 1 "b": 2})",
     "неверный JSON в строке 1, столбец 11: ожидалось «,» или «}»"},
    {"array_trailing_comma", "[1,]", "неверный JSON в строке 1, столбец 4: ожидалось значение"},
    {"bad_literal", "[trux]",
     "неверный JSON в строке 1, столбец 5: неизвестное слово (ожидались true, false или null)"},
    {"comment", "// c\n{}", "неверный JSON в строке 1, столбец 1: неизвестное слово (ожидались true, false или null)"},
    {"bad_number", "[-]", "неверный JSON в строке 1, столбец 3: неверное число"},
    {"control_in_string", "[\"a\x01\"]",
     "неверный JSON в строке 1, столбец 4: управляющий символ в строке должен быть экранирован"},
    {"invalid_utf8", "[\"a\xFF\"]", "неверный JSON в строке 1, столбец 4: неверная последовательность UTF-8"},
    {"lone_surrogate", R"(["\ud800"])", "неверный JSON в строке 1, столбец 9: неверная последовательность \\u"},
    {"bad_escape", R"(["\x"])", "неверный JSON в строке 1, столбец 4: неверный знак после обратной косой черты"},
    {"number_overflow", "[1e400]", "число вне допустимого диапазона в строке 1, столбец 6"},
    {"trailing_digit", "01", "лишний текст после JSON в строке 1, столбец 2"},
    {"trailing_after_nul", std::string("{}\0x", 4), "лишний текст после JSON в строке 1, столбец 3"},
    {"nul_as_value", std::string("[\0]", 3), "неверный JSON в строке 1, столбец 2: ожидалось значение"},
    // A broken mark counts as one character.
    {"broken_bom", "\xEF\xBB{}", "неверный JSON в строке 1, столбец 2: ожидалось значение"},
    {"high_surrogate_alone", R"(["\ud83dx"])", "неверный JSON в строке 1, столбец 9: неверная последовательность \\u"},
    {"low_surrogate_alone", R"(["\ude00"])", "неверный JSON в строке 1, столбец 8: неверная последовательность \\u"},
    {"short_escape", R"(["\u12x4"])", "неверный JSON в строке 1, столбец 7: неверная последовательность \\u"},
    {"overlong_utf8", "[\"\xC0\x80\"]", "неверный JSON в строке 1, столбец 3: неверная последовательность UTF-8"},
    {"utf8_surrogate", "[\"\xED\xA0\x80\"]", "неверный JSON в строке 1, столбец 4: неверная последовательность UTF-8"},
    {"bad_key_number", "{-x: 1}", "неверный JSON в строке 1, столбец 3: ожидался ключ в кавычках"},
    {"bad_number_after_key", R"({"a": 1.})", "неверный JSON в строке 1, столбец 9: неверное число"},
    {"bad_exponent", "[1e+]", "неверный JSON в строке 1, столбец 5: неверное число"},
};

class JsonParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, ReadsOrNamesProblemAndPosition) {
  const auto& c = GetParam();
  auto j = parse(c.text);
  auto o = parse_ordered(c.text);
  if (c.error.empty()) {
    EXPECT_OK(j);
    EXPECT_OK(o);
    return;
  }
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), c.error);
  EXPECT_EQ(j.error().kind(), ErrorKind::kParse);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, LimitsDepth) {
  EXPECT_OK(parse(nested(64)));
  auto r = parse(nested(65));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kLimit);
  EXPECT_EQ(r.error().message(), "вложенность JSON глубже 64 уровней в строке 1, столбец 65");

  // Far deeper than any stack could recurse: refused at the limit, not crashed.
  EXPECT_FALSE(parse_ordered(std::string(200000, '[')));

  const ReadOptions two{.max_depth = 2};
  EXPECT_OK(parse(R"({"a": [1]})", two));
  auto o = parse_ordered(R"({"a": {"b": {}}})", two);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "вложенность JSON глубже 2 уровней в строке 1, столбец 13");
}

TEST(JsonParse, LimitsSize) {
  const ReadOptions small{.max_bytes = 5};
  EXPECT_OK(parse("[1,2]", small));
  auto r = parse("[1,22]", small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kLimit);
  EXPECT_EQ(r.error().message(), "текст JSON длиннее 5 байт");
}

TEST(JsonParse, KeepsOrderOrSortsKeys) {
  const std::string text = R"({"b": 1, "a": {"z": 2, "y": 3}})";
  EXPECT_EQ(dump_compact(*parse_ordered(text)), R"({"b":1,"a":{"z":2,"y":3}})");
  EXPECT_EQ(dump_compact(*parse(text)), R"({"a":{"y":3,"z":2},"b":1})");
}

TEST(JsonParse, LaterKeyWinsWhenAsked) {
  const ReadOptions later{.duplicates = DuplicateKeys::kLaterWins};
  const std::string text = R"({"a": 1, "b": {"x": [1]}, "a": 3, "b": {"y": 2}})";
  EXPECT_EQ(dump_compact(*parse(text, later)), R"({"a":3,"b":{"y":2}})");
  // An ordered object keeps the place of the first member.
  EXPECT_EQ(dump_compact(*parse_ordered(text, later)), R"({"a":3,"b":{"y":2}})");
  EXPECT_FALSE(parse(text));
}

// Objects past the size where the ordered reader switches to a key index.
TEST(JsonParse, FindsDuplicatesInLargeOrderedObjects) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += fmt::format("\"k{}\": {}, ", i, i);
  const std::string dup = text + "\"k3\": 99, \"k39\": 100, \"last\": 0}";
  auto r = parse_ordered(dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("повторный ключ «k3» в строке 1")) << r.error().message();

  auto later = parse_ordered(dup, {.duplicates = DuplicateKeys::kLaterWins});
  ASSERT_OK(later);
  EXPECT_EQ(later->size(), 41u);
  EXPECT_EQ((*later)["k3"], 99);
  EXPECT_EQ((*later)["k39"], 100);
  EXPECT_EQ(later->begin().key(), "k0");
  EXPECT_EQ(std::prev(later->end()).key(), "last");
  EXPECT_OK(parse_ordered(text + "\"last\": 0}"));
}

TEST(JsonParse, LargeObjectsParseInLinearTime) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += fmt::format("\"key{}\": {},", i, i);
  text.back() = '}';
  const auto start = std::chrono::steady_clock::now();
  auto r = parse_ordered(text);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_OK(r);
  EXPECT_EQ(r->size(), 100000u);
  // Quadratic duplicate checks would take minutes here.
  EXPECT_LT(took, testing::scaled(std::chrono::seconds(20)));
}

// The reader is our own; nlohmann's parser is the reference for what JSON text means.
// Damaged documents (no NUL bytes, which that parser takes for the end of the text)
// must be accepted or refused alike and give the same values.
TEST(JsonParse, ReadsDamagedDocumentsAsTheLibraryParserDoes) {
  const std::vector<std::string> bases = {
      "{\"id\": \"a\\\"b\\u00e9\\/\\b\\f\\n\\r\\t\", \"n\": [1, -2.5e3, 0, true, false, null, {\"k\": []}],\n"
      " \"ё\": {\"x\": \"\xD1\x91\", \"y\": 18446744073709551615, \"z\": -9223372036854775808}}",
      R"(["\ud83d\ude00", "\uD800\uDC00x", 123456789012345678901234567890, -9223372036854775809, 0.5E-3, -0, 1e-400])",
      "[\"\xF0\x9F\x98\x80\xE0\xA0\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF\xC2\x80\", {\"a\": {\"a\": 1}, \"a\": 2}]",
  };
  const char alphabet[] = "{}[],:\" \\0123456789.eE+-tfnulrsaxu\n\t\x01\x80\xBF\xC2\xE0\xED\xF0\xF4\xFF/dD";
  const ReadOptions later{.duplicates = DuplicateKeys::kLaterWins};
  std::mt19937 rng(31);
  size_t read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = bases[rng() % bases.size()];
    const int edits = 1 + static_cast<int>(rng() % 2);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1);
      }
    }
    const Json expected = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    auto got = parse(text, later);
    ASSERT_EQ(got.has_value(), !expected.is_discarded()) << text;
    if (!got) continue;
    ++read;
    EXPECT_EQ(got->dump(), expected.dump()) << text;
  }
  EXPECT_GT(read, 2000u) << "too few readable documents to compare";
}

// A string is decoded once into a buffer of its final size: a long one costs its own
// length beside the text, not a multiple of it.
TEST(JsonParse, DecodesALongStringIntoOneBufferOfItsSize) {
  const std::string body(8u << 20, 'q');
  auto plain = parse("{\"type\":\"" + body + "\"}");
  ASSERT_OK(plain);
  const auto& s = (*plain)["type"].get_ref<const std::string&>();
  EXPECT_EQ(s, body);
  EXPECT_LE(s.capacity(), s.size() + 64);

  // Escapes only shrink the text: the buffer is at most the raw length.
  std::string raw;
  for (int i = 0; i < 100000; ++i) raw += "ab\\u00e9\\n";
  auto escaped = parse("[\"" + raw + "\"]");
  ASSERT_OK(escaped);
  const auto& e = (*escaped)[0].get_ref<const std::string&>();
  EXPECT_EQ(e.size(), 100000u * 5);
  EXPECT_LE(e.capacity(), raw.size() + 64);
}

TEST(JsonParse, DetailedFailureCarriesOffsetAndKey) {
  auto r = parse_detailed(R"({"id": 1, "id": 2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().problem, ParseProblem::kDuplicateKey);
  EXPECT_EQ(r.error().detail, "id");
  EXPECT_EQ(r.error().offset, 10u);
  EXPECT_EQ(r.error().pos.line, 1u);
  EXPECT_EQ(r.error().pos.column, 11u);

  auto t = parse_ordered_detailed("[1, 2]  [");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().problem, ParseProblem::kTrailing);
  EXPECT_EQ(t.error().offset, 8u);
}

TEST(JsonParse, PositionCountsLinesAndCharacters) {
  const std::string text = "ab\n\xD1\x91\xD1\x91x\n";
  const struct {
    size_t offset, line, column;
  } cases[] = {{0, 1, 1}, {2, 1, 3}, {3, 2, 1}, {7, 2, 3}, {8, 2, 4}, {9, 3, 1}, {99, 3, 1}};
  for (const auto& c : cases) {
    const Position p = position_at(text, c.offset);
    EXPECT_EQ(p.line, c.line) << c.offset;
    EXPECT_EQ(p.column, c.column) << c.offset;
  }
}

TEST(JsonLocated, KeepsEveryMemberWithItsSpan) {
  const std::string text = R"({"id": 1, "x": [true, "s\"q"], "id": 2})";
  auto r = parse_located(text);
  ASSERT_TRUE(r);
  Located doc = std::move(*r);  // spans survive a move
  const OrderedJson& v = doc.value();
  ASSERT_EQ(v.size(), 3u);

  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "x", "id"}));

  auto text_of = [&](size_t b, size_t e) { return text.substr(b, e - b); };
  const Span* root = doc.span(v);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(text_of(root->begin, root->end), text);
  EXPECT_EQ(root->key_end, 0u);

  auto member = v.begin();
  const Span* first = doc.span(member.value());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(text_of(first->begin, first->end), "1");
  EXPECT_EQ(text_of(first->key_begin, first->key_end), "\"id\"");

  const OrderedJson& arr = (++member).value();
  const Span* list = doc.span(arr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(text_of(list->begin, list->end), R"([true, "s\"q"])");
  const Span* second = doc.span(arr[1]);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(text_of(second->begin, second->end), R"("s\"q")");
  EXPECT_EQ(second->key_end, 0u);

  const Span* last = doc.span((++member).value());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(text_of(last->key_begin, last->key_end), "\"id\"");
  EXPECT_EQ(last->key_begin, 31u);
  EXPECT_EQ(doc.position(last->key_begin).column, 32u);

  const OrderedJson other = 1;
  EXPECT_EQ(doc.span(other), nullptr);
}

TEST(JsonLocated, AppliesLimitsAndSyntax) {
  EXPECT_EQ(parse_located(nested(65)).error().problem, ParseProblem::kTooDeep);
  EXPECT_EQ(parse_located("[1] 2").error().problem, ParseProblem::kTrailing);
  EXPECT_EQ(parse_located("[1,").error().problem, ParseProblem::kEndOfInput);
}

// Damaged documents must never crash the reader, and the span of every value must
// hold exactly that value's text.
TEST(JsonLocated, SpansMatchValuesInDamagedDocuments) {
  const std::string base =
      "{\"id\": \"a\\\"b\\u00e9\", \"n\": [1, -2.5e3, 0, true, false, null, {\"k\": []}],\n"
      " \"ё\": {\"x\": \"\xD1\x91\", \"y\": 18446744073709551615}}";
  ASSERT_OK(parse(base));
  const char alphabet[] = "{}[],:\" \\0123456789.eE+-tfnul\n\x01\x80\xFF";
  std::mt19937 rng(7);
  size_t read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1);
      }
    }
    (void)parse(text);
    (void)parse_ordered(text, {.duplicates = DuplicateKeys::kLaterWins});
    auto doc = parse_located(text);
    if (!doc) {
      EXPECT_LE(doc.error().offset, text.size());
      continue;
    }
    ++read;
    std::vector<const OrderedJson*> todo{&doc->value()};
    while (!todo.empty()) {
      const OrderedJson* v = todo.back();
      todo.pop_back();
      const Span* sp = doc->span(*v);
      ASSERT_NE(sp, nullptr) << text;
      auto again = parse_ordered(text.substr(sp->begin, sp->end - sp->begin),
                                 {.duplicates = DuplicateKeys::kLaterWins});
      ASSERT_OK(again) << text;
      if (v->is_primitive()) {  // containers may hold duplicate members
        EXPECT_EQ(*again, *v) << text;
      }
      if (sp->key_end != 0) {
        auto key = parse(text.substr(sp->key_begin, sp->key_end - sp->key_begin));
        ASSERT_OK(key) << text;
        EXPECT_TRUE(key->is_string()) << text;
      }
      if (v->is_structured()) {
        for (const auto& child : *v) todo.push_back(&child);
      }
    }
  }
  EXPECT_GT(read, 100u) << "too few readable documents to check spans";
}

// ---------------------------------------------------------------------------
// Typed accessors

struct AccessCase {
  const char* name;
  std::string value;  // JSON text of the member "x"
  std::function<Status(const Reader&)> read;
  std::string error;  // empty: reads
};

template <class T>
std::function<Status(const Reader&)> integer() {
  return [](const Reader& r) -> Status {
    TRY(r.integer<T>("x"));
    return {};
  };
}

Status read_text_x(const Reader& r) {
  TRY(r.text("x"));
  return {};
}

Status read_bool_x(const Reader& r) {
  TRY(r.boolean("x"));
  return {};
}

const std::string kNotUnsigned = "поле «x»: ожидалось целое число без знака";
const std::string kNotInteger = "поле «x»: ожидалось целое число";

const AccessCase kAccessCases[] = {
    {"u64_zero", "0", integer<uint64_t>(), ""},
    {"u64_max", "18446744073709551615", integer<uint64_t>(), ""},
    {"u64_over", "18446744073709551616", integer<uint64_t>(), kNotUnsigned},
    {"u64_negative", "-1", integer<uint64_t>(), kNotUnsigned},
    {"u64_fraction", "1.5", integer<uint64_t>(), kNotUnsigned},
    {"u64_point_zero", "1.0", integer<uint64_t>(), kNotUnsigned},
    {"u64_exponent", "1e3", integer<uint64_t>(), kNotUnsigned},
    {"u64_negative_zero_float", "-0.0", integer<uint64_t>(), kNotUnsigned},
    {"u64_text", "\"5\"", integer<uint64_t>(), kNotUnsigned},
    {"u64_bool", "true", integer<uint64_t>(), kNotUnsigned},
    {"u64_null", "null", integer<uint64_t>(), kNotUnsigned},
    {"u8_max", "255", integer<uint8_t>(), ""},
    {"u8_over", "256", integer<uint8_t>(), "поле «x»: ожидалось целое число без знака не больше 255"},
    {"u16_over", "65536", integer<uint16_t>(), "поле «x»: ожидалось целое число без знака не больше 65535"},
    {"u32_max", "4294967295", integer<uint32_t>(), ""},
    {"u32_over", "4294967296", integer<uint32_t>(),
     "поле «x»: ожидалось целое число без знака не больше 4294967295"},
    {"i64_min", "-9223372036854775808", integer<int64_t>(), ""},
    {"i64_max", "9223372036854775807", integer<int64_t>(), ""},
    {"i64_over", "9223372036854775808", integer<int64_t>(),
     "поле «x»: ожидалось целое число от -9223372036854775808 до 9223372036854775807"},
    {"i64_under", "-9223372036854775809", integer<int64_t>(), kNotInteger},  // kept as a float
    {"i64_fraction", "-1.5", integer<int64_t>(), kNotInteger},
    {"i64_point_zero", "2.0", integer<int64_t>(), kNotInteger},
    {"i32_under", "-2147483649", integer<int32_t>(), "поле «x»: ожидалось целое число от -2147483648 до 2147483647"},
    {"i8_negative", "-128", integer<int8_t>(), ""},
    {"text", "\"abc\"", read_text_x, ""},
    {"text_number", "5", read_text_x, "поле «x»: ожидался текст"},
    {"text_null", "null", read_text_x, "поле «x»: ожидался текст"},
    {"bool", "false", read_bool_x, ""},
    {"bool_number", "1", read_bool_x, "поле «x»: ожидалось логическое значение (true или false)"},
};

class JsonAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(JsonAccess, ChecksTypeWidthAndSign) {
  const auto& c = GetParam();
  const std::string text = "{\"x\": " + c.value + "}";
  auto doc = parse(text);
  ASSERT_OK(doc);
  auto r = Reader::over(*doc);
  ASSERT_OK(r);
  Status s = c.read(*r);
  if (c.error.empty()) {
    EXPECT_OK(s);
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(s.error().kind(), ErrorKind::kInvalid);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonAccess, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonAccess, ReadsValues) {
  auto doc = parse_ordered(R"({"n": 7, "s": "т", "b": true, "o": {"k": 300}, "a": [1, 2], "z": null})");
  ASSERT_OK(doc);
  auto r = OrderedReader::over(*doc);
  ASSERT_OK(r);
  EXPECT_EQ(*r->u8("n"), 7);
  EXPECT_EQ(*r->u64("n"), 7u);
  EXPECT_EQ(*r->i64("n"), 7);
  EXPECT_EQ(*r->text("s"), "т");
  EXPECT_EQ(*r->boolean("b"), true);
  EXPECT_EQ(*r->opt_text("z"), std::nullopt);
  EXPECT_EQ(*r->opt_text("absent"), std::nullopt);
  EXPECT_EQ(*r->opt_text("s"), "т");
  EXPECT_EQ(*r->text_or("absent", "def"), "def");
  EXPECT_EQ(*r->opt_integer<uint32_t>("z"), std::nullopt);
  EXPECT_EQ(*r->integer_or<uint32_t>("absent", 50), 50u);
  EXPECT_EQ(*r->boolean_or("absent", true), true);
  EXPECT_EQ(*r->opt_boolean("absent"), std::nullopt);
  EXPECT_TRUE(r->has("s"));
  EXPECT_FALSE(r->has("z"));
  EXPECT_NE(r->find("z"), nullptr);
  EXPECT_EQ((*r->array("a"))->size(), 2u);
  EXPECT_EQ(*r->opt_array("z"), nullptr);
  auto o = r->object("o");
  ASSERT_OK(o);
  EXPECT_EQ(*o->u16("k"), 300);
  EXPECT_FALSE(*r->opt_object("absent"));
}

// The loose member readers take a member only when it has its type, and never throw on
// a document of another shape (an array, a scalar, null) or a value built in code.
TEST(JsonAccess, LooseMemberReadersTakeOnlyTheirType) {
  const Json doc = *parse(R"({"s": "т", "e": "", "n": 7, "neg": -1, "f": 1.0, "b": true, "z": null,
                              "a": ["s"], "o": {"s": "inner"}})");
  struct Case {
    const char* key;
    std::optional<std::string> text;
    std::optional<uint64_t> whole;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {"s", "т", std::nullopt, std::nullopt},       {"e", "", std::nullopt, std::nullopt},
      {"n", std::nullopt, 7u, std::nullopt},        {"neg", std::nullopt, std::nullopt, std::nullopt},
      {"f", std::nullopt, std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt, true},
      {"z", std::nullopt, std::nullopt, std::nullopt}, {"a", std::nullopt, std::nullopt, std::nullopt},
      {"o", std::nullopt, std::nullopt, std::nullopt}, {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(member_as<std::string>(doc, c.key), c.text) << c.key;
    EXPECT_EQ(text_or_empty(doc, c.key), c.text.value_or("")) << c.key;
    EXPECT_EQ(member_as<uint64_t>(doc, c.key), c.whole) << c.key;
    EXPECT_EQ(member_as<bool>(doc, c.key), c.flag) << c.key;
  }
  EXPECT_EQ(member_as<int64_t>(doc, "neg"), -1);
  EXPECT_EQ(member_as<uint8_t>(Json{{"n", 300}}, "n"), std::nullopt);
  // Not an object: nothing, whatever the key.
  for (const Json& other : {Json(nullptr), Json("s"), Json::array({"s"}), Json(7)}) {
    EXPECT_EQ(text_or_empty(other, "s"), "") << other.dump();
    EXPECT_EQ(member_as<std::string>(other, "s"), std::nullopt) << other.dump();
  }
  // The ordered form reads the same, and a nested object is read through its own value.
  const OrderedJson ordered = *parse_ordered(R"({"o": {"s": "inner"}})");
  EXPECT_EQ(text_or_empty(ordered["o"], "s"), "inner");
  EXPECT_EQ(text_or_empty(doc["o"], "s"), "inner");
}

TEST(JsonAccess, NamesThePathOfWhatFailed) {
  auto doc = parse(R"({"o": {"k": 300, "n": null}, "a": {"b": [1]}, "s": "x"})");
  ASSERT_OK(doc);
  auto r = Reader::over(*doc);
  ASSERT_OK(r);
  const Json& root = *doc;
  const struct {
    const char* what;
    std::function<Status()> read;
    std::string message;
  } cases[] = {
      {"nested width", [&]() -> Status { TRY(TRY(r->object("o")).u8("k")); return {}; },
       "поле «o.k»: ожидалось целое число без знака не больше 255"},
      {"missing", [&]() -> Status { TRY(r->text("absent")); return {}; }, "нет поля «absent»"},
      {"missing nested", [&]() -> Status { TRY(TRY(r->object("o")).text("q")); return {}; },
       "нет поля «o.q»"},
      {"null for default", [&]() -> Status { TRY(TRY(r->object("o")).text_or("n", "d")); return {}; },
       "поле «o.n»: ожидался текст"},
      {"object wanted", [&]() -> Status { TRY(r->object("s")); return {}; }, "поле «s»: ожидался объект"},
      {"array wanted", [&]() -> Status { TRY(r->array("a")); return {}; }, "поле «a»: ожидался массив"},
      {"opt object wrong", [&]() -> Status { TRY(r->opt_object("s")); return {}; },
       "поле «s»: ожидался объект"},
      {"top level", [&]() -> Status { TRY(Reader::over(root["s"])); return {}; }, "ожидался объект JSON"},
      {"item", [&]() -> Status { TRY(read_integer<int8_t>(root["a"]["b"][0], item_path("a.b", 0))); return {}; },
       ""},
      {"item wrong", [&]() -> Status { TRY(read_text(root["a"]["b"][0], item_path("a.b", 0))); return {}; },
       "поле «a.b[0]»: ожидался текст"},
  };
  for (const auto& c : cases) {
    const Status s = c.read();
    if (c.message.empty()) {
      EXPECT_OK(s) << c.what;
      continue;
    }
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(item_path("a.b", 3), "a.b[3]");
  EXPECT_EQ(member_path("", "k"), "k");
  EXPECT_EQ(member_path("a[3]", "k"), "a[3].k");
}

TEST(JsonAccess, ClientConfigStyleMessages) {
  auto dup = parse(R"({"firefox_path": "f", "max_media_mb": 1, "max_media_mb": 2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "повторный ключ «max_media_mb» в строке 1, столбец 42");

  for (const char* bad : {"-1", "1.5", "2.0", "1e2"}) {
    auto doc = parse(std::string(R"({"max_media_mb": )") + bad + "}");
    ASSERT_OK(doc);
    auto r = Reader::over(*doc);
    ASSERT_OK(r);
    auto v = r->integer_or<uint64_t>("max_media_mb", 50);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "поле «max_media_mb»: ожидалось целое число без знака");
  }
}

// ---------------------------------------------------------------------------
// Link record decoding texts

TEST(JsonRecordTexts, ComposeFixedWording) {
  auto v = [](const char* text) { return *parse(text); };
  const struct {
    std::string got, want;
  } cases[] = {
      {invalid_type_text(v("null"), kExpectBool), "invalid type: null, expected a boolean"},
      {invalid_type_text(v("1"), kExpectBool), "invalid type: integer `1`, expected a boolean"},
      {invalid_type_text(v("false"), kExpectText), "invalid type: boolean `false`, expected a string"},
      {invalid_value_text(v("256"), kExpectU8), "invalid value: integer `256`, expected u8"},
      {invalid_value_text(v("-1"), kExpectU8), "invalid value: integer `-1`, expected u8"},
      {invalid_type_text(v("7.0"), kExpectU8), "invalid type: floating point `7.0`, expected u8"},
      {invalid_type_text(v("1e3"), kExpectU32), "invalid type: floating point `1000.0`, expected u32"},
      {invalid_type_text(v("0.5"), kExpectU64), "invalid type: floating point `0.5`, expected u64"},
      {invalid_type_text(v("-2.5e-7"), kExpectU64),
       "invalid type: floating point `-0.00000025`, expected u64"},
      {invalid_type_text(v("18446744073709551616"), kExpectU64),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {invalid_type_text(v(R"("a\"b\\\n\u0001é")"), expect_struct("Hw")),
       "invalid type: string \"a\\\"b\\\\\\n\\u{1}é\", expected struct Hw"},
      {invalid_type_text(v("[]"), kExpectMap), "invalid type: sequence, expected a map"},
      {invalid_type_text(v("{}"), kExpectList), "invalid type: map, expected a sequence"},
      {missing_field_text("id"), "missing field `id`"},
      {duplicate_field_text("id"), "duplicate field `id`"},
      {invalid_length_text(3, expect_struct_len("TermSess", 4)),
       "invalid length 3, expected struct TermSess with 4 elements"},
      {invalid_length_text(5, kExpectLonger), "invalid length 5, expected fewer elements in array"},
      {with_position(duplicate_field_text("id"), Position{2, 7}), "duplicate field `id` at line 2 column 7"},
      {with_position(kTrailingCharacters, Position{1, 20}), "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(unexpected_text(OrderedJson(true)), "boolean `true`");
}

// ---------------------------------------------------------------------------
// Writers

TEST(JsonWrite, CompactSortsKeysByByte) {
  Json j = {{"b", 1}, {"a", 2}, {"B", 3}, {"~", 4}, {"\xC3\xA9", 5}, {"", 6}};
  EXPECT_EQ(dump_compact(j), "{\"\":6,\"B\":3,\"a\":2,\"b\":1,\"~\":4,\"\xC3\xA9\":5}");
}

TEST(JsonWrite, KeepsNonAsciiAndEscapesControls) {
  const Json j = {{"t", "ё\x01\n\"\\/"}};
  EXPECT_EQ(dump_compact(j), "{\"t\":\"ё\\u0001\\n\\\"\\\\/\"}");
}

TEST(JsonWrite, ReplacesInvalidUtf8LikeSanitize) {
  const std::string inputs[] = {
      "a\xFF" "b", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "x\xF0\x9F\x98", "\xF0\x9F\x98x",
      "\xE2\x82\xE2\x82\xAC", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
  };
  for (const auto& in : inputs) {
    const std::string want = "\"" + utf8_sanitize(in) + "\"";
    EXPECT_EQ(dump_compact(Json(in)), want);
    EXPECT_EQ(dump_compact(OrderedJson(in)), want);
    EXPECT_EQ(dump_pretty(OrderedJson(in)), want);
    EXPECT_EQ(dump_canonical(Json(in)), want);
  }
  Json bad_key;
  bad_key["k\xFF"] = "v";
  EXPECT_EQ(dump_compact(bad_key), "{\"k" + R + "\":\"v\"}");
  EXPECT_EQ(dump_canonical(bad_key), "{\"k" + R + "\":\"v\"}");
}

TEST(JsonWrite, PrettyKeepsRecordOrderAndWritesEmptyContainersInline) {
  auto j = parse_ordered(R"({"b": [], "a": {}, "c": [1, {"d": null}], "e": "ё"})");
  ASSERT_OK(j);
  EXPECT_EQ(dump_pretty(*j),
            "{\n"
            "  \"b\": [],\n"
            "  \"a\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"ё\"\n"
            "}");
  EXPECT_EQ(dump_pretty(OrderedJson::array()), "[]");
}

TEST(JsonWrite, CanonicalVectors) {
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {Json::parse(R"({"b": 1, "a": [true, false, null], "c": {"z": "", "y": -5}})"),
       R"({"a":[true,false,null],"b":1,"c":{"y":-5,"z":""}})"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(1.0), "1"},
      {Json(100.0), "100"},
      {Json(0.1), "0.1"},
      {Json(0.3), "0.3"},
      {Json(1.5), "1.5"},
      {Json(-0.0), "0"},  // "-0" would read back as the integer 0
      {Json(0.001), "0.001"},
      {Json(0.0001), "1e-04"},
      {Json(1e-7), "1e-07"},
      {Json(1e15), "1e+15"},
      {Json(1e21), "1e+21"},
      {Json(123456789.125), "123456789.125"},
      {Json(18446744073709551616.0), "18446744073709551616"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(std::nan("")), "null"},
      {Json(INFINITY), "null"},
      {Json("\"\\\b\f\n\r\t\x01\x1f\x7f/ё"), "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/ё\""},
      {Json::parse(R"({"é": 1, "z": 2, "Z": {"b": [0.5, {"y": 1, "x": 2}]}})"),
       "{\"Z\":{\"b\":[0.5,{\"x\":2,\"y\":1}]},\"z\":2,\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_canonical(c.value), c.text);
    // Reading the canonical text back gives the same bytes again.
    auto again = parse(c.text);
    ASSERT_OK(again) << c.text;
    EXPECT_EQ(dump_canonical(*again), c.text);
  }
}

}  // namespace
}  // namespace korvel::json
