#include "support/unicode.h"

#include <gtest/gtest.h>

namespace oz {
namespace {

TEST(Unicode, DefaultCaseMappings) {
  EXPECT_EQ(unicode_lower("REPORT.HWP Ä Σ İ"), "report.hwp ä σ i̇");
  EXPECT_EQ(unicode_upper("hwp straße ǆ"), "HWP STRASSE Ǆ");
  EXPECT_EQ(unicode_lower("a\xFF"), "a\xEF\xBF\xBD");  // invalid bytes read as U+FFFD
}

TEST(Unicode, FirstScalars) {
  EXPECT_EQ(first_scalars("가나다라", 2), "가나");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
  EXPECT_EQ(first_scalars("😀x", 1), "😀");
  EXPECT_EQ(first_scalars("", 3), "");
}

TEST(Unicode, FirstBytesKeepWholeCharacters) {
  const struct {
    std::string_view text;
    std::size_t bytes;
    std::string_view start;
  } cases[] = {
      {"가나다", 6, "가나"}, {"가나다", 5, "가"}, {"가나다", 4, "가"},
      {"가나다", 2, ""},     {"a😀", 4, "a"},     {"a😀", 5, "a😀"},
      {"ab", 9, "ab"},       {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_bytes_whole(c.text, c.bytes), c.start) << c.bytes;
}

TEST(Unicode, WhiteSpaceTrims) {
  struct Case {
    std::string text, both, start;
  } cases[] = {
      {" \t\n x \r", "x", "x \r"},
      {"\u3000\u00A0한글\u2029\u0085", "한글", "한글\u2029\u0085"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // a zero-width space is no white space
      {"\u205F\u1680", "", ""},
      {"a b", "a b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.both) << c.text;
    EXPECT_EQ(trim_unicode_space_start(c.text), c.start) << c.text;
  }
}

}  // namespace
}  // namespace oz
