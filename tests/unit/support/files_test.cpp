#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "unit/kit/child.h"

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
  void TearDown() override {
    set_atomic_write_hooks_for_testing({});
    fs::remove_all(dir);
  }

  // Every name in the folder; a leftover temporary file shows up here.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(dir)) all.push_back(entry.path().filename());
    std::sort(all.begin(), all.end());
    return all;
  }

  fs::path dir;
};

// Both ways of writing the temporary file: unnamed until it is linked in, and
// named from the start, where the file system has no unnamed files.
constexpr bool kNamedTemporaries[] = {false, true};

TEST_F(Files, AReplacementKeepsThePermissionBitsAndLeavesNothingBehind) {
  for (bool named : kNamedTemporaries) {
    set_atomic_write_hooks_for_testing({named});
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
    fs::remove(target);
    fs::remove(fresh);
  }
}

// The hidden temporary name is 14 bytes longer than the target's: for the
// longest names it is cut, never past the file-name limit.
TEST_F(Files, NamesUpToTheLimitAreReplaced) {
  std::string korean;
  for (int i = 0; i < 83; ++i) korean += "가";
  const std::string names_to_write[] = {
      korean + "12.hwp",              // 255 bytes
      korean + "1.hwp",               // 254 bytes: the cut falls inside a character
      std::string(241, 'a'),          // the longest name that needs no cut
      std::string(242, 'a'),          // the shortest that does
      std::string(250, 'a') + "\xff",  // invalid UTF-8 grows when it is replaced
  };
  for (bool named : kNamedTemporaries) {
    set_atomic_write_hooks_for_testing({named});
    for (const std::string& name : names_to_write) {
      const fs::path target = dir / name;
      ASSERT_LE(name.size(), 255u);
      std::ofstream(target) << "old";
      auto written = write_file_atomically(target, "new");
      ASSERT_TRUE(written) << name.size() << " bytes: " << written.error().message();
      EXPECT_EQ(slurp(target), "new");
      EXPECT_EQ(names(), std::vector<std::string>{name});
      fs::remove(target);
    }
  }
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
  for (bool named : kNamedTemporaries) {
    set_atomic_write_hooks_for_testing({named});
    auto missing = write_file_atomically(dir / "gone" / "a.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    // A write that fails half-way: the file size limit of a child process.
    const fs::path target = dir / "doc.hwp";
    std::ofstream(target) << "original";
    EXPECT_TRUE(test::in_child_with_file_size_limit(4096, [&] {
      auto written = write_file_atomically(target, std::string(1 << 20, 'x'));
      return !written && written.error().code == EFBIG;
    })) << named;
    EXPECT_EQ(slurp(target), "original");
    EXPECT_EQ(names(), std::vector<std::string>{"doc.hwp"});
  }
}

// A writer killed half-way through its bytes leaves nothing beside the
// target; only a hidden name made at once would stay.
TEST_F(Files, AWriterKilledHalfWayLeavesNothingBehind) {
  const struct {
    bool named;
    std::size_t left;
  } cases[] = {{false, 0}, {true, 1}};
  for (const auto& c : cases) {
    const fs::path target = dir / "doc.hwp";
    std::ofstream(target) << "original";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_atomic_write_hooks_for_testing({c.named, [] { ::raise(SIGKILL); }});
      static_cast<void>(write_file_atomically(target, std::string(1 << 20, 'x')));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.named;
    EXPECT_EQ(slurp(target), "original");
    EXPECT_EQ(names().size(), 1 + c.left) << c.named;
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
}

// Whether the file holds exactly `size` bytes, each of them `byte`.
bool holds_only(const fs::path& path, std::size_t size, char byte) {
  auto file = open_regular_file(path, UINT64_MAX);
  if (!file || file->size != size) return false;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->fd.get(), 0);
  if (mapped == MAP_FAILED) return false;
  const auto* bytes = static_cast<const char*>(mapped);
  const std::string piece(1 << 20, byte);
  bool same = true;
  for (std::size_t at = 0; same && at < size; at += piece.size()) {
    same = std::memcmp(bytes + at, piece.data(), std::min(piece.size(), size - at)) == 0;
  }
  ::munmap(mapped, size);
  return same;
}

// Everything beside `target` that a writer of it made.
std::vector<fs::path> temporaries(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) found.push_back(entry.path());
  }
  return found;
}

// A writer killed at any moment leaves the old file or the new one, whole:
// small state files and documents of 256 MiB alike. Beside it nothing is
// left, but for a writer killed in the moment between linking its whole,
// synced file in under the hidden name and renaming it.
TEST_F(Files, AKilledWriterLeavesTheOldOrTheNewFile) {
  struct Case {
    std::size_t old_size, new_size;
    int rounds;
    unsigned longest_wait_us;
    fs::path folder;
  } cases[] = {
      {256 << 10, 300 << 10, 60, 20000, dir},
      // In memory when it can be: the renames are what is under test, and a
      // disk would take minutes to sync 50 of these.
      {256 << 20, 250 << 20, 50, 400000, fs::is_directory("/dev/shm") ? "/dev/shm" : dir},
  };
  for (const auto& c : cases) {
    const fs::path target = c.folder / ("oz-killed-" + std::to_string(::getpid()) + ".doc");
    const std::string old_text(c.old_size, 'o'), new_text(c.new_size, 'n');
    ASSERT_TRUE(write_file_atomically(target, old_text));
    std::mt19937 random(20261214);
    for (int round = 0; round < c.rounds; ++round) {
      const std::string& next = round % 2 ? old_text : new_text;  // the other file, in turn
      const bool was_old = holds_only(target, c.old_size, 'o');
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (;;) static_cast<void>(write_file_atomically(target, next));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % c.longest_wait_us));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ASSERT_TRUE(holds_only(target, c.old_size, 'o') || holds_only(target, c.new_size, 'n'))
          << "round " << round << (was_old ? " from the old file" : " from the new file");
      for (const fs::path& left : temporaries(target)) {
        EXPECT_TRUE(holds_only(left, next.size(), next[0])) << "round " << round << ": " << left;
        fs::remove(left);
      }
    }
    fs::remove(target);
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
