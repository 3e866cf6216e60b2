/*
 * Checks the text helpers on fixed inputs and their edge cases: splitting, number parsing, UTF-8
 * and hex conversion, key-value text, MD5 and Base32. Where a standard tool can give the answer,
 * its output is the reference, with the data piped through md5sum or basenc. The last test writes,
 * reads and deletes registry keys, using the temporary folder set up by the test support code.
 */
#include "StringUtils.h"
#include "TestSupport.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace {

TEST(StringUtils, SplitSkipsEmptyPieces) {
  EXPECT_EQ(SplitString(u"a,,b,", u","), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(SplitString(u",;a;b,c", u",;"), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_TRUE(SplitString(u"", u",").empty());
  EXPECT_EQ(SplitString(std::string("k=v\n\nx=y\n"), std::string("\n")), (std::vector<std::string>{"k=v", "x=y"}));
}

// Leading blanks and one sign are accepted and reading stops at the first other character, so "
// -12x" gives -12 and "a12" gives 0. Values out of range stop at the nearest limit: 2147483648
// becomes 2147483647.
TEST(StringUtils, ParseIntReadsLeadingNumberAndClampsOverflow) {
  struct Case {
    const char16_t* text;
    int expected;
  } cases[] = {
      {u"  -12x", -12},        {u"a12", 0},        {u"", 0},
      {u"+7", 7},              {u"\t5", 0},  // only blanks are skipped
      {u"2147483647", INT_MAX}, {u"-2147483648", INT_MIN},
      {u"2147483648", INT_MAX}, {u"99999999999999999999", INT_MAX}, {u"-99999999999999999999", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(std::u16string(c.text)), c.expected);
  EXPECT_EQ(IntToString(INT_MIN), u"-2147483648");
  EXPECT_EQ(IntToString(0), u"0");
  EXPECT_EQ(UIntToString(4294967295u), u"4294967295");
}

// Line breaks and blanks at the ends do not count, but a blank between letters and the case of
// letters do.
TEST(StringUtils, LayoutInsensitiveComparison) {
  EXPECT_TRUE(EqualIgnoringLayout(u"a\r\nb", u"ab "));
  EXPECT_TRUE(EqualIgnoringLayout(u"Title\r\n", u" Title"));
  EXPECT_FALSE(EqualIgnoringLayout(u"ab", u"AB"));
  EXPECT_FALSE(EqualIgnoringLayout(u"a b", u"ab"));
  EXPECT_TRUE(StartsWith(u"DTSTART;TZID", u"DTSTART"));
  EXPECT_FALSE(StartsWith(u"DTS", u"DTSTART"));
}

TEST(StringUtils, Utf8RoundTripAndInvalidInput) {
  std::u16string text = u"caf\u00e9 \u20ac \U0001F600";
  EXPECT_EQ(ToUtf8(text), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  // The explicit length keeps the NUL and the letters after it in the input; the conversion stops
  // at the NUL.
  EXPECT_EQ(ToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
  // The literal is split because a hex escape would otherwise take the following b as another
  // digit.
  EXPECT_EQ(FromUtf8("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(FromUtf8("\xe2\x82"), u"\uFFFD");  // cut sequence: one replacement
  EXPECT_EQ(FromUtf8("\xc0\xaf"), u"\uFFFD\uFFFD");  // overlong
  // Half of a surrogate pair has no UTF-8 form and becomes U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

TEST(StringUtils, HexForms) {
  // Each UTF-16 unit is written low byte first, so 'a' (0x0061) becomes 6100.
  EXPECT_EQ(TextToHex(u"ab"), "61006200");
  EXPECT_EQ(HexToText("61006200"), u"ab");
  EXPECT_EQ(HexToText("610"), u"a");
  // A zero unit ends the text, so the 62 after it is not read.
  EXPECT_EQ(HexToText("6100000062"), u"a");
  // Both letter cases are read, and the odd digit at the end is dropped.
  EXPECT_EQ(HexToBytes("0aFf7"), (std::vector<BYTE>{0x0A, 0xFF}));
  EXPECT_EQ(HexToText(TextToHex(u"\u00e9\u20ac")), u"\u00e9\u20ac");
}

TEST(StringUtils, KeyValueText) {
  std::map<std::string, std::string> in{{"email", "a@b.c"}, {"delay_minutes", "120"}};
  // std::map sorts its keys, so the output order does not depend on the order of insertion.
  EXPECT_EQ(SerializeKeyValues(in), "delay_minutes=120\nemail=a@b.c\n");
  std::map<std::string, std::string> out;
  // Blanks around key and value are trimmed, lines without an equals sign are skipped, the first
  // of two equal keys wins, and a value may itself contain an equals sign.
  ParseKeyValues(" email = x@y \r\nno equals\n\nemail=second\nk=a=b\n", out);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"email", "x@y"}, {"k", "a=b"}}));
}

TEST(StringUtils, Md5HexOfTextIsOfUtf8) {
  EXPECT_EQ(Md5HexOfText(u"abc"), "900150983CD24FB0D6963F7D28E17F72");
  std::string utf8 = ToUtf8(u"k\u00e9y:cal:entry");
  // md5sum prints 32 lower-case digits and then a file name, hence the cut and the change to upper
  // case.
  std::string expected = testsupport::Run("md5sum", utf8).substr(0, 32);
  for (char& c : expected) c = char(toupper(c));
  EXPECT_EQ(Md5HexOfText(u"k\u00e9y:cal:entry"), expected);
}

TEST(Base32, Rfc4648VectorsInLowerCaseWithoutPadding) {
  // Digits come before letters in this alphabet. For "f", 0x66 splits into 01100 and 11000, which
  // are 12 and 24, or "co".
  Base32Encoder enc;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "co"}, {"fo", "cpng"}, {"foo", "cpnmu"}, {"foob", "cpnmuog"}, {"fooba", "cpnmuoj1"},
               {"foobar", "cpnmuoj1e8"}};
  for (const Case& c : cases) {
    EXPECT_EQ(enc.Encode(std::string(c.in)), c.out);
    std::vector<BYTE> decoded = enc.Decode(c.out);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.in);
  }
  // Upper case and padding are refused with an empty result.
  EXPECT_TRUE(enc.Decode("CPNMUOJ1").empty());
  EXPECT_TRUE(enc.Decode("cpnm=").empty());
}

TEST(Base32, AgreesWithBasenc) {
  Base32Encoder enc;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. Lengths 0 to 21
  // cover every remainder of the five-byte group.
  std::mt19937 rng(11);
  for (size_t length = 0; length <= 21; ++length) {
    std::string data(length, '\0');
    for (char& c : data) c = char(rng());
    std::string expected = testsupport::Run("basenc --base32hex -w0", data);
    while (!expected.empty() && (expected.back() == '=' || expected.back() == '\n')) expected.pop_back();
    for (char& c : expected) c = char(tolower(c));
    EXPECT_EQ(enc.Encode(data), expected) << "length " << length;
    std::vector<BYTE> back = enc.Decode(expected);
    EXPECT_EQ(std::string(back.begin(), back.end()), data);
  }
}

TEST(RegistryHelpers, DefaultValueAndTreeDeletion) {
  testsupport::TempDir();
  const std::u16string base = u"Software\\TidewellTest\\\u00c9t\u00e9";
  ASSERT_TRUE(SetRegistryDefaultValue(HKEY_CURRENT_USER, base, u"CLSID", u"Tidewell \u00e9"));
  // Gives CLSID a key of its own, so the deletion below has to work through nested levels.
  ASSERT_TRUE(SetRegistryDefaultValue(HKEY_CURRENT_USER, base + u"\\CLSID", u"Inner", u""));
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ToUtf8(base + u"\\CLSID").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  char value[64] = {};
  DWORD size = sizeof(value), type = 0;
  // A null value name asks for the key's default value.
  ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(std::string(value), ToUtf8(u"Tidewell \u00e9"));
  RegCloseKey(key);

  EXPECT_EQ(DeleteRegistryTree(HKEY_CURRENT_USER, u"Software\\TidewellTest"), ERROR_SUCCESS);
  EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\TidewellTest", 0, KEY_READ, &key), ERROR_SUCCESS);
  // A second deletion reports the missing key, which also confirms that the first one removed it.
  EXPECT_EQ(DeleteRegistryTree(HKEY_CURRENT_USER, u"Software\\TidewellTest"), ERROR_FILE_NOT_FOUND);
}

}  // namespace
