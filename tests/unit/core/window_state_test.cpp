/*
 * Checks that parse_window_states turns a JSON object of labelled window records into
 * WindowStates. A record is dropped when its size is missing, not a number, zero or too large. A
 * position that is not a pair of in-range integers is cleared while the window is kept. The tests
 * also check that a hidden window reads back visible, that window_states_text output parses back
 * to the same text, and that truncated text gives an empty map.
 */
#include "lib/window_state.h"

#include <gtest/gtest.h>

namespace oz {
namespace {

TEST(WindowStateFile, KeepsOnlyWhatMakesAVisibleWindow) {
  struct Case {
    std::string state;  // the value under "w"
    bool kept;
    std::optional<std::pair<int, int>> position;
  };
  // A width of 65536 is dropped while 800 is kept. An x at the 64-bit limits, or an x of 1.5, only
  // clears the position.
  const Case cases[] = {
      {R"({"width":800,"height":600,"x":10,"y":-20})", true, std::pair{10, -20}},
      {R"({"width":800,"height":600})", true, std::nullopt},
      {R"({"width":800,"height":600,"x":-9223372036854775808,"y":0})", true, std::nullopt},
      {R"({"width":800,"height":600,"x":18446744073709551615,"y":0})", true, std::nullopt},
      {R"({"width":800,"height":600,"x":1.5,"y":0})", true, std::nullopt},
      {R"({"width":65536,"height":600})", false, std::nullopt},
      {R"({"width":18446744073709551615,"height":600})", false, std::nullopt},
      {R"({"width":0,"height":600})", false, std::nullopt},
      {R"({"width":"800","height":600})", false, std::nullopt},
      {R"({"height":600})", false, std::nullopt},
      {R"([800,600])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case is wrapped as the sole entry under the label "w", so the count of that label is
    // the whole keep-or-drop verdict.
    WindowStates states = parse_window_states(R"({"w":)" + c.state + "}");
    ASSERT_EQ(states.count("w"), c.kept ? 1u : 0u) << c.state;
    if (c.kept) {
      EXPECT_EQ(states["w"].position, c.position) << c.state;
    }
  }
}

TEST(WindowStateFile, AHiddenWindowComesBackVisible) {
  auto states = parse_window_states(R"({"main":{"width":900,"height":700,"visible":false,)"
                                    R"("maximized":true,"decorated":false}})");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states["main"].visible);
  EXPECT_TRUE(states["main"].maximized);
  EXPECT_FALSE(states["main"].decorated);
}

TEST(WindowStateFile, RoundTripsAndIgnoresBrokenText) {
  WindowStates states;
  // Aggregate order is width, height, position, then four flags, so main has a stored position and
  // w1 has none.
  states["main"] = {1440, 900, std::pair{20, 30}, true, true, true, false};
  states["w1"] = {900, 600, std::nullopt, false, true, false, true};
  const std::string text = window_states_text(states);
  auto again = parse_window_states(text);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(window_states_text(again), text);
  // Prefixes are cut every 7 bytes, starting with the empty string. Each must parse to nothing at
  // all, so half-read text never yields some of the windows.
  for (std::size_t cut = 0; cut < text.size(); cut += 7) {
    EXPECT_TRUE(parse_window_states(text.substr(0, cut)).empty()) << cut;  // a torn write
  }
}

}  // namespace
}  // namespace oz
