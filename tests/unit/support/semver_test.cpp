#include "support/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace oz {
namespace {

TEST(SemVer, ParsesValidVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {
      {"0.4.7", 0, 4, 7, "", ""},
      {"1.2.3-alpha.1+build.5", 1, 2, 3, "alpha.1", "build.5"},
      {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+0001.-", 1, 0, 0, "", "0001.-"},  // build identifiers may have leading zeros
      {"1.0.0-rc-1+b-2", 1, 0, 0, "rc-1", "b-2"},
      {"1.0.0-0", 1, 0, 0, "0", ""},
      {"18446744073709551615.0.10", 18446744073709551615ull, 0, 10, "", ""},
  };
  for (const Case& c : cases) {
    auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(SemVer, RejectsInvalidVersions) {
  const char* cases[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-01",
      "1.2.3-a..b",
      "1.2.3-a.",
      "1.2.3-a_b",
      "1.2.3+a..b",
      "1.2.3+a+b",
      "1.2.-3",
      "-1.2.3",
      "1..3",
      "1.2.3-\xC3\xA9",
      "18446744073709551616.0.0",  // does not fit 64 bits
  };
  for (const char* text : cases) EXPECT_EQ(SemVer::parse(text), std::nullopt) << text;
}

TEST(SemVer, PrecedenceOrder) {
  // Each is lower than the next.
  const std::vector<const char*> ordered = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",       "2.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare_precedence(*a, *b), i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(SemVer, PrecedenceDetails) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"1.0.0+a", "1.0.0+b", std::strong_ordering::equal},  // build ignored
      {"1.0.0-1+x", "1.0.0-1", std::strong_ordering::equal},
      {"1.0.0-9", "1.0.0-10", std::strong_ordering::less},  // numbers, not text
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", std::strong_ordering::less},
      {"1.0.0-999", "1.0.0-a", std::strong_ordering::less},  // numbers before words
      {"1.0.0-B", "1.0.0-a", std::strong_ordering::less},    // ASCII order
      {"1.0.0-a-1", "1.0.0-a", std::strong_ordering::greater},
      {"1.0.0-a.b.c", "1.0.0-a.b", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_precedence(*SemVer::parse(c.a), *SemVer::parse(c.b)), c.order)
        << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace oz
