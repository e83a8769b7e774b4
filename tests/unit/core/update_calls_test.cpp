/*
 * Tests the updater's helpers and its log. The helpers cover version precedence and parsing,
 * release notes reduced to plain page text, and download progress published only when the whole
 * percent changes. The table tests feed inputs straight to is_newer_version, release_notes_text
 * and DownloadProgress. The log tests start the fixture and read logs/updater.log back, or call
 * the blocking check with endpoints that are not absolute URLs.
 */
#include "fixture.h"
#include "update/updater_calls.h"

namespace oz::test {
namespace {

TEST(UpdateVersions, NewerByPrecedence) {
  // One above the largest 64-bit value, so it must not parse. The last case, at the largest value
  // itself, does parse.
  const std::string too_large = "18446744073709551616.0.0";
  // The table pins these rules. A leading lowercase v, even repeated, and Unicode white space are
  // stripped, but upper-case V is not. A missing minor or patch counts as zero. A pre-release
  // sorts below its release, numeric identifiers compare as numbers and sit below text, and a
  // shorter identifier list is lower. Build metadata is ignored. Four parts, empty parts, and
  // empty or '+'-led input fail, and then nothing counts as newer.
  struct Case {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"1.2.10", "1.2.9", true},
      {" v1.3 ", "1.2.99", true},
      {"\u3000v1.3\u00a0", "1.2.99", true},  // Unicode white space around
      {"vv1.0.1", "1.0.0", true},
      {"V1.0.1", "1.0.0", false},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0-rc.10", "1.0.0-rc.9", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-beta", "1.0.0-9", true},
      {"1.0.0-+5", "1.0.0-4", true},  // "+5" is a number
      {"1.0.0-05", "1.0.0-4", true},
      {"1.0.0--5", "1.0.0-4", true},  // "-5" is not: text is above numbers
      {"1.0.0-a..b", "1.0.0-a.", true},  // empty identifiers count
      {"1.0.0-b", "1.0.0-a\xff", true},
      {"1.0.0-\xc3\xa9", "1.0.0-z", true},  // bytes compared unsigned
      {"1.0.0+7", "1.0.0", false},
      {"1.0.0-", "1.0.0", false},
      {"1.0", "1.0.0", false},
      {"2", "1.9.9", true},
      {"007.0.1", "7.0.0", true},
      {"1.0.0.1", "0.1", false},
      {"2.0.0", "1.0.0.1", false},
      {"1..0", "0.1", false},
      {"", "0.1", false},
      {"+1.0.0", "0.1", false},
      {too_large, "1.0.0", false},
      {"18446744073709551615.0.0", "1.0.0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " > " << c.b;
  // The empty identifier between the two dots is kept, the missing patch becomes 0, and everything
  // after + is dropped.
  auto parsed = parse_version("v2.1-rc..1+build");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->major, 2u);
  EXPECT_EQ(parsed->minor, 1u);
  EXPECT_EQ(parsed->patch, 0u);
  EXPECT_EQ(parsed->pre, (std::vector<std::string>{"rc", "", "1"}));
}

TEST(UpdateNotes, PlainTextForThePage) {
  std::string han;
  // There are 1201 three-byte characters, one over the 1200 limit. The cut therefore falls after
  // 1200 × 3 = 3600 bytes, on a character boundary.
  for (int i = 0; i < 1201; ++i) han += "\xea\xb0\x80";  // U+AC00
  // Only lowercase br and br/ become line breaks, and each li starts a bullet. Other tags are
  // removed, and so is everything from an unclosed < to the end. Entities stay as written, and
  // blank lines and surrounding white space go. Text over 1200 characters is cut to 1200
  // characters plus an ellipsis.
  struct Case {
    std::string notes, text;
  } cases[] = {
      {"<h2>New</h2><ul><li>Faster saving</li><li>Fixes</li></ul>",
       "New\u2022 Faster saving\n\u2022 Fixes"},
      {"a<br>b", "a\nb"},
      {"a<br/>b", "a\nb"},
      {"a<BR>b", "ab"},
      {"x < y", "x"},
      {"1 > 0 &amp; <b>bold</b>", "1 > 0 &amp; bold"},
      {"<p> </p>\r\n \t\n<br>", ""},
      {"  one \r\n\r\n two\u3000", "one\ntwo"},
      {"<a <b> c", "c"},
      {std::string(1200, 'n'), std::string(1200, 'n')},
      {std::string(1201, 'n'), std::string(1200, 'n') + "\u2026"},
      {han, han.substr(0, 1200 * 3) + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(release_notes_text(c.notes), c.text) << c.notes;
}

// The percent is the running sum over the total, rounded down, and is sent only when it changes.
// For example, 1 of 1000 gives 0; the sum 5 gives 0 again and is not sent; 1000 gives 100. Without
// a total, only 0 is sent. A zero total reads as 100, and sums past the total are capped at 100.
TEST(UpdateProgress, WholePercentsWhenTheyChange) {
  struct Case {
    std::vector<std::size_t> pieces;
    std::optional<std::uint64_t> total;
    std::vector<int> published;
  } cases[] = {
      {{1, 4, 995}, 1000, {0, 1, 100}},
      {{500, 500}, std::nullopt, {0}},
      {{10, 10}, 0, {100}},
      {{300, 300, 300, 300}, 1000, {30, 60, 90, 100}},  // more than the total: 100
      {{1, 1, 1}, 1000, {0}},
  };
  for (const Case& c : cases) {
    std::vector<int> published;
    UpdatePublisher publish = [&](Json state) {
      EXPECT_EQ(state.size(), 2u);
      EXPECT_EQ(state["phase"], "progress");
      published.push_back(state["percent"].get<int>());
      return true;
    };
    DownloadProgress progress(publish);
    for (std::size_t piece : c.pieces) progress.on_chunk(piece, c.total);
    EXPECT_EQ(published, c.published);
  }
}

using UpdateLog = Fixture;

// A text from outside (here a release's "version") cannot start a line of its own.
TEST_F(UpdateLog, OneLinePerMessageWithTheUnixTime) {
  start();
  append_update_log(a(), "action check");
  // The test clock starts at 1800000000 seconds. 2.5 s later the prefix reads 1800000002, so times
  // are whole seconds rounded down.
  headless::advance_clock(a(), std::chrono::milliseconds(2500));
  // The newline inside the message is written as the four characters \x0A and the backslash is
  // doubled, so the text cannot begin a line of its own.
  append_update_log(a(),
                    "check failed the release version is not a semantic version: 1.0\n"
                    "1800000002 installed; restarting\\");
  EXPECT_EQ(slurp(root / "logs/updater.log"),
            "1800000000 action check\n"
            "1800000002 check failed the release version is not a semantic version: "
            "1.0\\x0A1800000002 installed; restarting\\\\\n");
}

// A line that cannot be written is dropped with one line on standard error.
TEST_F(UpdateLog, ALineThatCannotBeWrittenIsDropped) {
  // A plain file where the log folder's parent should be makes it impossible to create the logs
  // folder.
  spit(root / "blocker", "a file where the folder would be");
  options.app_log_dir = root / "blocker/logs";
  start();
  ::testing::internal::CaptureStderr();
  append_update_log(a(), "action check");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(root / "blocker/logs"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("updater.log"), std::string::npos) << said;
  // The single stderr line names the log file but does not repeat the dropped message.
  EXPECT_EQ(said.find("action check"), std::string::npos) << said;
}

TEST_F(UpdateLog, AnEndpointThatIsNoURLFailsEveryCheck) {
  start();
  for (const char* endpoint : {"", "updates/latest.json", "://x"}) {
    auto found = check_for_update_blocking(core(), endpoint, "key", std::nullopt, true);
    ASSERT_FALSE(found) << endpoint;
    EXPECT_EQ(found.error().message(), "the update endpoint is not an absolute URL");
  }
}

}  // namespace
}  // namespace oz::test
