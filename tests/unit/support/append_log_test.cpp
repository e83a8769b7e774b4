#include "support/append_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/unique_fd.h"

namespace oz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppendLog, OutsideTextCannotEndALine) {
  struct Case {
    std::string text, logged;
  } cases[] = {
      {"1.0.0", "1.0.0"},
      {"1.0.0\n1700000000 installed; restarting", "1.0.0\\x0A1700000000 installed; restarting"},
      {"a\r\tb", "a\\x0D\\x09b"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
      {"back\\slash \\x0A", "back\\\\slash \\\\x0A"},  // an escape cannot be forged either
      {"\x1f \x20~", "\\x1F  ~"},
      // Unicode's own line ends: NEL and the other C1 controls, U+2028, U+2029.
      {"9.9.9\u0085"
       "1800000000 installed; restarting\u2028…",
       "9.9.9\\xC2\\x85"
       "1800000000 installed; restarting\\xE2\\x80\\xA8…"},
      {"a\u2029b \u0080 \u009F", "a\\xE2\\x80\\xA9b \\xC2\\x80 \\xC2\\x9F"},
      {"\u00A0 é \u2027 \u202A", "\u00A0 é \u2027 \u202A"},  // their neighbours stay
      // Other bytes stay as they are, invalid UTF-8 among them; a line end
      // after a broken character is still one.
      {"버전 \xff\x80 \xC2", "버전 \xff\x80 \xC2"},
      {"\xE2\x80 \xE2\xC2\x85", "\xE2\x80 \xE2\\xC2\\x85"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_log_text(c.text), c.logged) << c.text;
}

class AppendLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("oz-append-log-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(AppendLogFile, LinesAreAppendedToARegularFile) {
  const fs::path log = dir / "a.log";
  ASSERT_TRUE(append_log_line(log, "one\n"));
  ASSERT_TRUE(append_log_line(log, "two\n"));
  std::ifstream in(log, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");
}

// Whatever stands at the log's name, the call comes back at once, and nothing
// but a regular file is written.
TEST_F(AppendLogFile, AnythingButARegularFileIsRefusedWithoutWaiting) {
  const fs::path log = dir / "a.log";
  UniqueFd reader;
  struct Case {
    const char* name;
    std::function<void()> lay_out;
  } cases[] = {
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader);
       }},
      {"a folder", [&] { fs::create_directory(log); }},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", log); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(log);
    reader.reset();
    c.lay_out();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(append_log_line(log, "line\n")) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.name;
    if (reader) {
      char byte;
      EXPECT_NE(::read(reader.get(), &byte, 1), 1) << c.name << ": the FIFO was written";
    }
  }
}

}  // namespace
}  // namespace oz
