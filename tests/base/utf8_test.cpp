/*
 * Pins down how text from outside is made valid, counted, shortened and cleaned. One table of byte
 * sequences drives the checks of sanitizing, validity, counting and cutting together, so these
 * functions must agree on what one character is. The later tests build on that same notion for
 * paths, peer text and echoed text, where limits are in characters and not bytes. Lowercasing is
 * checked apart, since it works on single bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

const std::string R(kReplacementChar);

// The chars field holds for both in and out, since each replaced part counts as one character. For
// example, x F0 9F 98 gives 2, because the three bytes begin one four-byte character, while ED A0
// 80 gives 3, because A0 cannot follow ED and so each byte stands alone.
struct SanitizeCase {
  const char* name;
  std::string in;
  std::string out;
  size_t chars;
};

// Each maximal valid prefix and each stray byte is one U+FFFD.
const SanitizeCase kSanitizeCases[] = {
    {"empty", "", "", 0},
    {"ascii", "abc", "abc", 3},
    {"two_byte", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 3},
    {"three_and_four_byte", "\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80", 2},
    {"overlong_two", "\xC0\x80", R + R, 2},
    {"overlong_three", "\xE0\x80\x80", R + R + R, 3},
    {"surrogate", "\xED\xA0\x80", R + R + R, 3},
    {"above_max", "\xF4\x90\x80\x80", R + R + R + R, 4},
    {"lone_continuation", "a\x80" "b", "a" + R + "b", 3},
    {"invalid_lead", "\xFF\xFE", R + R, 2},
    {"truncated_at_end", "x\xF0\x9F\x98", "x" + R, 2},
    {"truncated_before_ascii", "\xF0\x9F\x98x", R + "x", 2},
    {"truncated_before_lead", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC", 2},
    // The standard's own example of maximal subparts.
    {"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + R + R + R + "b" + R + "c" + R + R + "d", 10},
};

class Utf8Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(Utf8Sanitize, ReplacesMaximalSubparts) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8_sanitize(c.in), c.out);
  // Sanitizing must leave valid text untouched and change all other text, so comparing the two
  // columns also tells whether the input is valid.
  EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
  EXPECT_TRUE(utf8_valid(utf8_sanitize(c.in)));
  EXPECT_EQ(utf8_count(c.in), c.chars);
  EXPECT_EQ(utf8_count(c.out), c.chars);
  // A limit equal to the character count, or far above it, cuts nothing but still replaces the
  // invalid parts.
  EXPECT_EQ(utf8_cut(c.in, c.chars), c.out);
  EXPECT_EQ(utf8_cut(c.in, 1000), c.out);
}

// GoogleTest needs these names to be unique and made of ASCII letters, digits or underscores,
// which limits what a new case may be called.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Sanitize, ::testing::ValuesIn(kSanitizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Cut, CountsCharactersNotBytes) {
  // Four characters in 2 + 2 + 4 + 1 = 9 bytes, so a limit taken as bytes would fail from the
  // first letter on. The limit of 5 goes past the end.
  const std::string s = "\xD0\xB0\xD0\xB1\xF0\x9F\x98\x80z";  // "аб😀z"
  const struct {
    size_t n;
    std::string out;
  } cases[] = {
      {0, ""},
      {1, "\xD0\xB0"},
      {2, "\xD0\xB0\xD0\xB1"},
      {3, "\xD0\xB0\xD0\xB1\xF0\x9F\x98\x80"},
      {4, s},
      {5, s},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_cut(s, c.n), c.out) << c.n;
  // A cut through invalid bytes gives whole replacement characters.
  EXPECT_EQ(utf8_cut("\xE2\x82" "abc", 2), R + "a");
}

TEST(PathToText, ReplacesInvalidParts) {
  EXPECT_EQ(path_to_text(std::filesystem::path("/tmp/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB")),
            "/tmp/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB");
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
  // the b would become part of it.
  EXPECT_EQ(path_to_text(std::filesystem::path("/tmp/a\xFF" "b/c")), "/tmp/a" + R + "b/c");
}

// A run of spaces, controls and line separators shrinks to one space, and the ends are trimmed.
// The limit applies after that: "ab \x01 cd" becomes "ab cd", is cut at 3 to "ab " and then loses
// its last space. Only the escape byte goes from a terminal sequence, so "[31m" stays as plain
// text.
TEST(CleanPeerText, RemovesControlsAndBounds) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"Alice", 64, "Alice"},
      {"  Alice\n\x1B[31mBob  ", 64, "Alice [31mBob"},
      {"a\r\n\tb", 64, "a b"},
      {"a  \x7F  b", 64, "a b"},
      {"a\xC2\x85" "b", 64, "a b"},            // C1 NEL
      {"a\xE2\x80\xA8" "b", 64, "a b"},        // line separator
      {"evil\xE2\x80\xAEtxt.exe", 64, "evil txt.exe"},  // right-to-left override
      {"a\xFF" "b", 64, "a" + R + "b"},
      {"\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3", 3, "\xD0\xB0\xD0\xB1\xD0\xB2"},
      {"ab \x01 cd", 3, "ab"},  // no trailing space after the cut
      {"a b c", 3, "a b"},
      {"\t\n", 10, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_peer_text(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(EchoCut, ShortTextStaysLongTextIsCutAtACharacter) {
  EXPECT_EQ(echo_cut("core_statu"), "core_statu");
  EXPECT_EQ(echo_cut("a\xff"), "a\xEF\xBF\xBD");
  // Text of exactly the limit must come back without an ellipsis; one character more brings the
  // cut.
  const std::string at_limit(kEchoMaxChars, 'x');
  EXPECT_EQ(echo_cut(at_limit), at_limit);
  EXPECT_EQ(echo_cut(at_limit + "y"), at_limit + "…");
  std::string cyrillic;
  for (int i = 0; i < 5000; ++i) cyrillic += "ж";
  const std::string cut = echo_cut(cyrillic);
  // The ellipsis comes on top of the limit, hence the extra one. The 5000 letters must outnumber
  // the limit for this check to mean anything.
  EXPECT_EQ(utf8_count(cut), kEchoMaxChars + 1);
  EXPECT_TRUE(utf8_valid(cut));
  // A huge text costs only its start.
  EXPECT_EQ(echo_cut(std::string(64u << 20, 'q')).size(), kEchoMaxChars + std::string("…").size());
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Protocol words lose their capitals; bytes of other letters (UTF-8 or stray) stay as they are.
TEST(AsciiLower, ChangesOnlyAsciiCapitals) {
  // The signs @ [ ` { sit right next to the ranges A-Z and a-z in ASCII, so a range check that is
  // off by one would change them.
  EXPECT_EQ(ascii_lower("Content-TYPE: A-Z@[`{"), "content-type: a-z@[`{");
  EXPECT_EQ(ascii_lower("ЖУРНАЛ Äz"), "ЖУРНАЛ Äz");
  // The length is given explicitly because the text holds a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(ascii_lower(std::string_view("X\xC4\0Y", 4)), std::string("x\xC4\0y", 4));
  EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace korvel
