/*
 * Tests BackgroundWriter: write_later queues bytes for a path, a write function writes them on
 * another thread, pending shows the newest bytes not yet written, and flush or destruction writes
 * everything out. The Recorder stands in as that function and can hold a write open, so a test can
 * queue more while one write is under way.
 */
#include "support/background_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace oz {
namespace {

namespace fs = std::filesystem;

// A write function that records what it was given and can be held at its
// start, so that a test sees the writer with a file on its way to the disk.
struct Recorder {
  // Guards every field below, since both the write thread and the test read and change them.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool inside = false;
  std::vector<std::pair<fs::path, std::string>> written;
  std::vector<std::thread::id> threads;

  // Each write sets inside and wakes wait_inside, then blocks while hold is in force, and only
  // after release records the path, bytes and calling thread.
  BackgroundWriter::WriteFn fn() {
    return [this](const fs::path& path, const std::string& bytes) {
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !held; });
      inside = false;
      written.emplace_back(path, bytes);
      threads.push_back(std::this_thread::get_id());
    };
  }
  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    changed.notify_all();
  }
  void wait_inside() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
};

using Written = std::vector<std::pair<fs::path, std::string>>;

TEST(BackgroundWriter, TheLastBytesForAPathWinAndAReadSeesThemBeforeTheyAreWritten) {
  Recorder recorder;
  BackgroundWriter writer(recorder.fn());
  recorder.hold();
  writer.write_later("/data/a", "1");
  recorder.wait_inside();  // "1" is on its way to the disk
  EXPECT_EQ(writer.pending("/data/a"), "1");

  writer.write_later("/data/b", "x");
  // "2" is replaced by "3" before the thread comes back for /data/a, so "2" never reaches the
  // write function.
  writer.write_later("/data/a", "2");
  writer.write_later("/data/a", "3");
  EXPECT_EQ(writer.pending("/data/a"), "3");
  EXPECT_EQ(writer.pending("/data/b"), "x");
  EXPECT_EQ(writer.pending("/data/c"), std::nullopt);

  recorder.release();
  writer.flush();
  // Only the held write and the last bytes queued for each path were written.
  EXPECT_EQ(recorder.written, (Written{{"/data/a", "1"}, {"/data/a", "3"}, {"/data/b", "x"}}));
  EXPECT_EQ(writer.pending("/data/a"), std::nullopt);
  // Every write ran off the test's own thread.
  for (const auto& thread : recorder.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(BackgroundWriter, GoingAwayWritesWhatIsPending) {
  Recorder recorder;
  {
    BackgroundWriter writer(recorder.fn());
    recorder.hold();
    writer.write_later("/data/a", "1");
    recorder.wait_inside();
    writer.write_later("/data/b", "2");
    recorder.release();
  }
  // Leaving the scope alone wrote both the held "1" and the queued "2".
  EXPECT_EQ(recorder.written, (Written{{"/data/a", "1"}, {"/data/b", "2"}}));

  // A writer that never wrote starts no thread and goes at once.
  BackgroundWriter idle(recorder.fn());
  idle.flush();
}

TEST(BackgroundWriter, WritesDurablyIntoNewFoldersAndGoesOnAfterAFailure) {
  const fs::path dir = fs::temp_directory_path() / ("oz-writer-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "a file, not a folder";
  {
    BackgroundWriter writer;
    // This write fails because a regular file stands where its folder must be; the next one still
    // lands on disk with its missing folders made.
    writer.write_later(dir / "plain/x.json", "{}");  // its folder cannot be made
    writer.write_later(dir / "new/deeper/state.json", "{\"a\":1}\n");
    writer.flush();
    std::ifstream in(dir / "new/deeper/state.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"a\":1}\n");
    EXPECT_FALSE(fs::exists(dir / "plain/x.json"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace oz
