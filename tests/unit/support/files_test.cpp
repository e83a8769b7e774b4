#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace oz {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("oz-files-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every name in the folder; a leftover temporary file shows up here.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(dir)) all.push_back(entry.path().filename());
    std::sort(all.begin(), all.end());
    return all;
  }

  fs::path dir;
};

TEST_F(Files, AReplacementKeepsThePermissionBitsAndLeavesNothingBehind) {
  const fs::path target = dir / "a.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});

  const fs::path fresh = dir / "b.json";
  ASSERT_TRUE(write_file_atomically(fresh, ""));
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~process_umask());
}

TEST_F(Files, ALinkIsReplacedNotFollowed) {
  std::ofstream(dir / "real") << "kept";
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(write_file_atomically(dir / "link", "new"));
  EXPECT_EQ(slurp(dir / "real"), "kept");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(slurp(dir / "link"), "new");
}

TEST_F(Files, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  auto missing = write_file_atomically(dir / "gone" / "a.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // A write that fails half-way: the file size limit of a child process.
  const fs::path target = dir / "doc.hwp";
  std::ofstream(target) << "original";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_file_atomically(target, std::string(1 << 20, 'x'));
    ::_exit(!written && written.error().code == EFBIG ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(target), "original");
  EXPECT_EQ(names(), std::vector<std::string>{"doc.hwp"});
}

// A writer killed at any moment leaves the old file or the new one, whole.
TEST_F(Files, AKilledWriterLeavesTheOldOrTheNewFile) {
  const fs::path target = dir / "state.json";
  const std::string old_text(256 << 10, 'o'), new_text(300 << 10, 'n');
  std::mt19937 random(20261214);
  for (int round = 0; round < 60; ++round) {
    ASSERT_TRUE(write_file_atomically(target, old_text));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) static_cast<void>(write_file_atomically(target, new_text));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::string found = slurp(target);
    ASSERT_TRUE(found == old_text || found == new_text)
        << "round " << round << ": " << found.size();
  }
}

TEST_F(Files, OnlyRegularFilesWithinTheLimitAreRead) {
  std::ofstream(dir / "small") << "1234";
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_directory(dir / "folder");
  { std::ofstream(dir / "sparse"); }
  fs::resize_file(dir / "sparse", 3ull << 30);  // 3 GB, no blocks

  EXPECT_EQ(read_small_file(dir / "small").value_or("?"), "1234");
  EXPECT_EQ(read_small_file(dir / "small", 4).value_or("?"), "1234");
  struct Case {
    const char* name;
    std::size_t limit;
    int code;
  } cases[] = {
      {"small", 3, kFileTooLarge},
      {"fifo", kSmallFileLimit, kNotRegularFile},  // never waits for a writer
      {"folder", kSmallFileLimit, kNotRegularFile},
      {"sparse", kSmallFileLimit, kFileTooLarge},
      {"missing", kSmallFileLimit, ENOENT},
  };
  for (const auto& c : cases) {
    auto read = read_small_file(dir / c.name, c.limit);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace oz
