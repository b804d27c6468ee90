/*
 * Checks the UTF-8 and Unicode helpers, from single code points up to whole strings. DecodeRune
 * and AppendRune are tested against byte sequences at the limits of each encoded length, and
 * against each other. IsPrint decides on one code point, while Quote and ToLowerUnicode work on
 * strings that may hold invalid bytes. Those two differ there: Quote keeps a bad byte visible as
 * an escape, and ToLowerUnicode replaces it with U+FFFD.
 */
#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace kestro::text {
namespace {

// A caller can tell bad input from a real U+FFFD only by the width, 1 against 3. Bad input
// consumes a single byte even when more bytes of the sequence follow, so decoding resumes at the
// next byte.
TEST(DecodeRuneTest, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"é", 0xE9, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"€", 0x20AC, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes wide
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"😀", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: one byte of U+FFFD each.
      {"\x80", 0xFFFD, 1},
      {"\xbf", 0xFFFD, 1},
      {"\xc0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xc1\xbf", 0xFFFD, 1},          // overlong
      {"\xe0\x9f\xbf", 0xFFFD, 1},      // overlong
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},  // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", 0xFFFD, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xff", 0xFFFD, 1},
      {"\xc3", 0xFFFD, 1},  // truncated
      {"\xe2\x82", 0xFFFD, 1},
      {"\xf0\x9f\x98", 0xFFFD, 1},
      {"\xc3(", 0xFFFD, 1},  // continuation missing
  };
  for (const auto& c : cases) {
    auto [r, w] = DecodeRune(c.in, 0);
    EXPECT_EQ(r, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(w, c.width) << testing::PrintToString(c.in);
  }
}

TEST(DecodeRuneTest, DecodesAtOffsetAndPastTheEnd) {
  // The euro sign takes bytes 1 to 3, so "b" is at offset 4 and the end is at 5. Width 0 marks the
  // end, and a loop that only adds the width would never get past it.
  const std::string s = "a€b";
  EXPECT_EQ(DecodeRune(s, 1), std::make_pair(char32_t{0x20AC}, size_t{3}));
  EXPECT_EQ(DecodeRune(s, 4), std::make_pair(char32_t{'b'}, size_t{1}));
  // Starting inside a sequence gives a lone continuation byte.
  EXPECT_EQ(DecodeRune(s, 2), std::make_pair(char32_t{0xFFFD}, size_t{1}));
  EXPECT_EQ(DecodeRune(s, 5), std::make_pair(char32_t{0xFFFD}, size_t{0}));
}

// Surrogates and values above U+10FFFF have no valid encoding, so they are written as the three
// bytes of U+FFFD.
TEST(AppendRuneTest, EncodesAndReplacesInvalid) {
  const std::pair<char32_t, std::string> cases[] = {
      {'a', "a"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& [r, want] : cases) {
    // Starting from a non-empty string shows that the bytes are appended and not assigned; it is
    // also why the decode below starts at offset 1.
    std::string out = "x";
    AppendRune(out, r);
    EXPECT_EQ(out, "x" + want) << std::hex << static_cast<uint32_t>(r);
    // A replaced value decodes to U+FFFD and not to the r that was passed in, so only real
    // encodings can make the round trip.
    if (want != "\xef\xbf\xbd") {
      EXPECT_EQ(DecodeRune(out, 1), std::make_pair(r, want.size()));
    }
  }
}

// The ASCII space is the only blank that counts as printable; U+00A0, U+2000 and U+3000 do not.
// Combining marks such as U+0301 do, but unassigned, private-use and format characters do not.
TEST(IsPrintTest, Table) {
  const std::pair<char32_t, bool> cases[] = {
      {' ', true},      {'a', true},      {'~', true},      {'\t', false},   {'\n', false},
      {0, false},       {0x7F, false},    {0x80, false},    {0x85, false},   {0xA0, false},
      {0xAD, false},    {0xE9, true},     {0x301, true},    {0x378, false},  {0x2028, false},
      {0x2029, false},  {0x200B, false},  {0x2000, false},  {0x3000, false}, {0x20AC, true},
      {0x4E2D, true},   {0xD800, false},  {0xE000, false},  {0xFEFF, false}, {0xFFFD, true},
      {0x1F600, true},  {0x1FAE8, true},  // added in Unicode 15
      {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& [r, want] : cases) {
    EXPECT_EQ(IsPrint(r), want) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(QuoteTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"é€😀", "\"é€😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want) << testing::PrintToString(in);
  }
}

// The result can be shorter or longer than the input: U+0130 shrinks from two bytes to one, and
// the three bytes of an encoded surrogate grow to nine, because each is replaced separately.
TEST(ToLowerUnicodeTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"HeLLo-World_09", "hello-world_09"},
      {"ÀÉÎ", "àéî"},
      {"ΣΑΣ", "σασ"},      // simple mapping: no final sigma
      {"İ", "i"},          // U+0130 maps to a plain i
      {"ẞ", "ß"},          // U+1E9E
      {"ß", "ß"},
      {"\u212a", "k"},     // Kelvin sign
      {"Ａ", "ａ"},        // fullwidth
      {"𐐀", "𐐨"},          // Deseret, outside the BMP
      {"A\xff" "B", "a\xef\xbf\xbd" "b"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToLowerUnicode(in), want) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace kestro::text
