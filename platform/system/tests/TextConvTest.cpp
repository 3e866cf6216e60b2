/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions, with tables of literal
 * inputs and expected outputs. Well-formed text must come back unchanged, while ill-formed input
 * must yield a fixed number of U+FFFD characters instead of an error. The tests share no state.
 */
#include "textconv.h"

#include <gtest/gtest.h>

using Platform::Utf16ToUtf8;
using Platform::Utf8ToUtf16;

TEST(TextConv, WellFormedTextRoundTrips) {
  // The rows with an embedded NUL give their length, because a string built from the bare literal
  // would end at the first NUL.
  struct Case {
    std::string narrow;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // embedded NULs are text
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
      {"\xEF\xBF\xBF\xEE\x80\x80", u"\uFFFF\uE000"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.narrow), c.wide) << c.narrow;
    EXPECT_EQ(Utf16ToUtf8(c.wide), c.narrow) << c.narrow;
  }
  // An explicit length of 2 leaves the third unit out of the result.
  EXPECT_EQ(Utf16ToUtf8(u"abc", 2), "ab");
  EXPECT_EQ(Utf8ToUtf16("abc", 2), u"ab");
}

TEST(TextConv, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
      {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
      {std::u16string{char16_t(0xD83D), u'A'}, "\xEF\xBF\xBD" "A"},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
      {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  // An unpaired unit costs one replacement and scanning goes on with the very next unit, so D83D
  // D83D DE00 gives one U+FFFD and then a whole U+1F600.
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.wide), c.narrow);
  // A pair cut by the length given is not read past it.
  const char16_t pair[] = {0xD83D, 0xDE00};
  EXPECT_EQ(Utf16ToUtf8(pair, 1), "\xEF\xBF\xBD");
}

TEST(TextConv, IllFormedUtf8GivesOneReplacementPerMaximalSubpart) {
  // E2 82 begins a valid three-byte form, so both bytes share one U+FFFD. In E0 80 AF the second
  // byte already cannot follow E0, so the three bytes give three.
  struct Case {
    std::string narrow;
    std::u16string wide;
  } cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},                       // never a lead byte
      {"\x80\xBF", u"\uFFFD\uFFFD"},                    // stray continuations
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                    // overlong two-byte form
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},          // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong four-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF5\x80", u"\uFFFD\uFFFD"},
      {"\xE2\x82", u"\uFFFD"},                          // truncated at the end
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xE2\x82" "A", u"\uFFFDA"},                     // cut short by a new character
      {"\xF0\x9F" "\xC3\xA9", u"\uFFFD\u00E9"},
      {"\xE2\x82\xAC\xE2" "x\xE2\x82\xAC", u"\u20AC\uFFFDx\u20AC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.narrow), c.wide) << testing::PrintToString(c.narrow);
}
