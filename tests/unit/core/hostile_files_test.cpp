// State and settings files that another program, a crash or a hostile hand
// left behind are ignored: the application starts with its defaults.
#include <sys/stat.h>

#include "fixture.h"
#include "lib/window_state.h"

namespace oz::test {
namespace {

using HostileFiles = Fixture;

// Puts one kind of bad file at path after creating its parent folders; an unlisted kind leaves
// only those folders. A failed ASSERT_EQ returns from this helper only, and the test goes on.
void make_hostile(const fs::path& path, const std::string& kind) {
  fs::create_directories(path.parent_path());
  if (kind == "folder") {
    fs::create_directory(path);
  } else if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else if (kind == "sparse") {
    { std::ofstream(path.c_str()); }
    // 3ull << 30 is 3,221,225,472 bytes (3 GiB), set without writing data, so a reader that loads
    // the whole file would stall or run out of memory.
    fs::resize_file(path, 3ull << 30);
  } else if (kind == "garbage") {
    // The explicit length 13 keeps the leading NUL byte, which the plain C-string constructor
    // would take as the end.
    spit(path, std::string("\x00\xff{\"version\":", 13));
  } else if (kind == "deep") {
    // 100000 unclosed-then-closed arrays probe how deep the reader nests.
    spit(path, std::string(100000, '[') + std::string(100000, ']'));
  } else if (kind == "bom") {
    spit(path,
         "\xEF\xBB\xBF{\"version\":\"0.4.6\",\"url\":\"https://u.example\",\"pubkey\":\"k\"," +
             std::string("\"main\":{\"width\":800,\"height\":600}}"));
  }
}

TEST_F(HostileFiles, AreIgnoredWithoutACrashOrAHang) {
  // fresh() gives each kind new folders, so no file from the previous kind carries over; all five
  // files get the same kind.
  for (std::string kind : {"folder", "fifo", "sparse", "garbage", "deep", "bom"}) {
    fresh();
    for (const char* file :
         {"data/.window-state.json", "data/last-run-version.json", "data/language.json",
          "resources/extra/update.json", "resources/extra/login.json"}) {
      make_hostile(root / file, kind);
    }
    start();
    EXPECT_EQ(headless::labels(a()), std::vector<std::string>{"main"}) << kind;
    EXPECT_FALSE(*shell().whats_new_since.lock()) << kind;
    EXPECT_FALSE(*shell().update_tx.lock()) << kind;  // update.json switches nothing on
    auto login = read_json_setting(a(), "login.json");
    EXPECT_FALSE(login && parse_json(*login)) << kind;
    EXPECT_TRUE(window_state_store(core()).load(a()).empty()) << kind;
    EXPECT_EQ(text_of(headless::call(a(), "main", "shell_set_language", {{"lang", "en"}})),
              "json:null")
        << kind;
  }
}

}  // namespace
}  // namespace oz::test
