#include "support/launch_message.h"

#include <gtest/gtest.h>

namespace oz {
namespace {

using namespace std::string_literals;

TEST(LaunchMessage, RoundTripsAnyBytes) {
  const LaunchMessage cases[] = {
      {"/", {}},
      {"", {"ostrel-zorada"}},
      {"/home/u", {"ostrel-zorada", "--no-update-check", "a b.hwp", ""}},
      {"/tmp/\xff\xfe", {"x\0y.docx"s, "\xc3\x28.pdf"}},  // not UTF-8, a NUL inside
  };
  for (const auto& launch : cases) {
    std::string wire = encode_launch(launch);
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(announced_length(wire), wire.size() - 4);
    EXPECT_EQ(decode_launch_fields(std::string_view(wire).substr(4)), launch);
  }
}

TEST(LaunchMessage, MalformedFieldsAreRefused) {
  const std::string cases[] = {
      ""s,                    // no working directory
      "\0\0\0"s,              // a length cut short
      "\0\0\0\5abc"s,         // a field longer than what follows
      "\0\0\0\1a\0\0\0\2b"s,  // the second field cut short
      "\xff\xff\xff\xff"s
      "x"s,  // a length far past the end
  };
  for (const auto& fields : cases) EXPECT_FALSE(decode_launch_fields(fields)) << fields.size();
}

}  // namespace
}  // namespace oz
