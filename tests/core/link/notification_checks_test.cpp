/*
 * Feeds fixed inputs to the two checks on notification content, with no node or clock involved. A
 * url passes or fails as a whole, while text is repaired: trimmed, stripped of control characters
 * and cut.
 */
#include "core/link/notification_checks.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(NotifUrlTest, TargetsAndCharacters) {
  struct Case {
    std::string url;
    bool ok;
  };
  // Matching is case-sensitive, and a non-ASCII letter passes in a path where a Unicode blank or
  // an invalid UTF-8 byte does not.
  const std::vector<Case> cases = {
      {"my_devices", true},
      {"communicator", true},
      {"my_devices#", true},
      {"my_devices#ab-12/Storage_x", true},
      {"my_devices#a.b", false},
      {"my_devices# a", false},
      {"My_devices", false},
      {"communicator#x", false},
      {"http://home.dht", true},
      {"http://docs.home.dht/p?q=1#f", true},
      {"http://home.dht#top", true},
      {"https://home.dht/", false},
      {"HTTP://home.dht/", false},
      {"http://example.org/", false},
      {"http://tarni.dht/", false},
      {"http://home.dht/a\\b", false},
      {"http://home.dht/a b", false},
      {"http://home.dht/a\tb", false},
      {"http://home.dht/\x7f", false},
      {"http://home.dht/\u0085", false},   // next line
      {"http://home.dht/\u00a0", false},   // no-break space
      {"http://home.dht/\u2007", false},   // figure space
      {"http://home.dht/\u2028", false},   // line separator
      {"http://home.dht/\u3000", false},   // ideographic space
      {"http://home.dht/\xff", false},
      {"http://home.dht/страница", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(notif_url_valid(c.url), c.ok) << c.url;
}

TEST(NotifUrlTest, LengthLimitIsInclusive) {
  const std::string head = "http://home.dht/";
  for (size_t size : {kNotifUrlMax - 1, kNotifUrlMax, kNotifUrlMax + 1}) {
    // The 16 characters of head count towards the limit, so a url of 1100 carries 1084 letters.
    const std::string url = head + std::string(size - head.size(), 'a');
    ASSERT_EQ(url.size(), size);
    // The literal 1100 pins the limit: if kNotifUrlMax and the check moved together, one of these
    // sizes would fail.
    EXPECT_EQ(notif_url_valid(url), size <= 1100) << size;
  }
}

TEST(SanitizeTextTest, TrimsThenDropsControlsAndCutsByKeptCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  // Row two: after the trim, the tab and carriage return go, and a limit of 2 keeps "ab". No
  // second trim follows, so "ab cd" cut at 3 keeps its blank. The literal is split after \xff
  // because the hex escape would otherwise take in the b.
  const std::vector<Case> cases = {
      {"  a\tb\rc\nd  ", 120, "abc\nd"},
      {"  a\tb\rc\nd  ", 2, "ab"},
      {"\x01\x02xyz", 2, "xy"},  // dropped characters do not count
      {"при\u0085вет", 120, "привет"},
      {"a\xff" "b", 120, "a\uFFFD" "b"},
      {"\n\nтекст\n", 120, "текст"},
      {"", 10, ""},
      // Trimmed before the drop: a blank behind a dropped edge character stays.
      {"\x01 abc", 120, " abc"},
      {"abc \t", 120, "abc"},
      {"abc \x07", 120, "abc "},
      {"\u00A0\u3000текст\u2003", 120, "текст"},
      {"ab cd", 3, "ab "},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace korvel
