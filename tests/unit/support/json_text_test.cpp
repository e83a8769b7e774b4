#include "support/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace oz {
namespace {

TEST(JsonText, CompactWithKeysInByteOrder) {
  Json value = {{"z", 1}, {"\xC3\xA9", 2},
                {"a", 3}, {"B", 4},
                {"", 5},  {"list", Json::array({1, "two", nullptr, true, Json::object()})}};
  // "é" (0xC3 ...) sorts after "z" (0x7A): bytes compare unsigned.
  EXPECT_EQ(json_text(value), R"({"":5,"B":4,"a":3,"list":[1,"two",null,true,{}],"z":1,"é":2})");
}

TEST(JsonText, Strings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // UTF-8 kept
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},                              // invalid byte replaced
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},           // line separators
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // their neighbours
      {"q\"\\\n\x01", R"("q\"\\\n\u0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text(Json(c.in)), c.out) << c.out;
  EXPECT_EQ(json_text(Json{{"k\xFF", "v"}}), "{\"k\xEF\xBF\xBD\":\"v\"}");
}

TEST(JsonText, ReadsBackAsTheSameValue) {
  Json value = {{"s", "\xE2\x80\xA8 \xE2\x80\xA9 </script>"},
                {"n", std::numeric_limits<std::uint64_t>::max()},
                {"f", 0.1},
                {"neg", -42}};
  EXPECT_EQ(parse_json(json_text(value)), value);
}

TEST(ParseJson, AcceptsExactlyOneValue) {
  const char* good[] = {"1",      " {\"a\": [1, 2]} \n", "[]", "\"x\"", "null", "true",
                        "-1.5e3", "\"\\ud83d\\ude00\""};
  for (const char* text : good) EXPECT_TRUE(parse_json(text).has_value()) << text;

  const char* bad[] = {"",
                       " ",
                       "1 2",
                       "{}x",
                       "{} {}",
                       "{\"a\":1,}",
                       "[1,]",
                       "nul",
                       "'x'",
                       "{a:1}",
                       "/*c*/1",
                       "01",
                       "NaN",
                       "[",
                       "\"abc",
                       "\"\xFF\"",
                       "\"\\ud800\"",
                       "\"\\udc00x\"",
                       "\"tab\there\"",
                       "1e400"};
  for (const char* text : bad) EXPECT_EQ(parse_json(text), std::nullopt) << text;
  // The reader would stop at a NUL byte and ignore what follows.
  for (std::string_view text : {std::string_view("1\0", 2), std::string_view("[1]\0x", 5),
                                std::string_view("\"a\0b\"", 5)}) {
    EXPECT_EQ(parse_json(text), std::nullopt) << testing::PrintToString(std::string(text));
  }
  // JSON text never begins with a byte-order mark; the reader would skip one.
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{}"), std::nullopt);
}

TEST(ParseJson, NestingIsBounded) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json(nested(kJsonDepthLimit, '[', ']')));
  EXPECT_FALSE(parse_json(nested(kJsonDepthLimit + 1, '[', ']')));
  EXPECT_FALSE(parse_json(nested(100000, '[', ']')));
  std::string objects;
  for (std::size_t i = 0; i <= kJsonDepthLimit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kJsonDepthLimit + 1, '}');
  EXPECT_FALSE(parse_json(objects));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(parse_json("[\"" + nested(1000, '[', '{') + "\\\"[[[\"]"));
}

TEST(JsonU64, OnlyIntegersThatFit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"9223372036854775808", 9223372036854775808ull},  // past the signed range
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},  // read as a float
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"2.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_u64(*parse_json(c.text)), c.value) << c.text;
  // Values built in code are signed integers.
  EXPECT_EQ(json_u64(Json(std::int64_t{7})), 7u);
  EXPECT_EQ(json_u64(Json(std::int64_t{-7})), std::nullopt);
}

}  // namespace
}  // namespace oz
