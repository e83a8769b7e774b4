#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace oz {
namespace {

TEST(Utf8, StrictValidity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},       // U+E000, just above them
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},  // lead byte past U+10FFFF
      {"\xFF", false},
      {"\x80", false},                  // lone continuation
      {"a\xC3", false},                 // cut short
      {"\xE2\x82", false},              // cut short
      {"\xE2\x82z", false},             // broken by an ASCII byte
      {"\xF0\x9F\x98\x80\x80", false},  // one continuation too many
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC", "plain \xC3\xA9\xE2\x82\xAC"},
      {"a\x80z", "a" + r + "z"},
      {"\xC3", r},
      {"\xE2\x82", r},  // one truncated sequence, one replacement
      {"\xE2\x82z", r + "z"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98Z", r + "Z"},
      {"\xC0\x80", r + r},          // C0 never starts a sequence
      {"\xED\xA0\x80", r + r + r},  // a surrogate's bytes are three subparts
      {"\xE0\x80\xAF", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},  // the second lead byte starts over
      // The example of the Unicode standard, chapter 3.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Base64Url, KnownTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "-_8"},  // "+/8=" in the standard alphabet
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Url, RoundTripsEveryByteAtEveryOffset) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t cut = 0; cut < 4; ++cut) {
    std::string part = bytes.substr(cut);
    std::string text = base64url_encode(part);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(text), part);
  }
}

TEST(Base64Url, RejectsMalformedText) {
  const char* cases[] = {
      "Zg==",   // padding
      "Zm8=",   // padding
      "Z",      // a lone last character
      "Zm9vY",  // likewise after a whole group
      "Zh",     // leftover bits not zero
      "Zm9",    // leftover bits not zero
      "Zm+v",   // standard alphabet
      "Zm/v",  "Zm 9v", "Zm9v\n", "Zm9v.",
  };
  for (const char* text : cases) EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
}

TEST(Text, HexAndAsciiCase) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(ascii_lower("LocalHOST-\xC3\x80Z"), "localhost-\xC3\x80z");  // other bytes untouched
  EXPECT_TRUE(ascii_iequals("LocalHost", "localhost"));
  EXPECT_FALSE(ascii_iequals("localhost", "localhost."));
  EXPECT_FALSE(ascii_iequals("\xC3\x80", "\xC3\xA0"));  // À and à are not ASCII letters
  EXPECT_FALSE(ascii_iequals("[", "{"));                // 0x5B and 0x7B differ by the case bit
}

}  // namespace
}  // namespace oz
