// Small files written off the caller's thread. `write_later` hands the bytes
// for a path over and returns at once; one thread of the writer's own writes
// them durably (`write_file_atomically`), creating the folder first. Bytes
// handed over for a path that is not written yet replace the earlier ones, so
// only the last bytes for a path reach the disk. A failed write is logged and
// dropped: the application goes on without the file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace oz {

class BackgroundWriter {
 public:
  using WriteFn = std::function<void(const std::filesystem::path&, const std::string& bytes)>;

  // Creates the folder and replaces the file durably; a failure is logged.
  static void write_durably(const std::filesystem::path& path, const std::string& bytes);

  // `write` runs on the writer's thread, one file at a time.
  explicit BackgroundWriter(WriteFn write = write_durably);
  // Writes what is still pending, then ends the thread.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void write_later(std::filesystem::path path, std::string bytes);
  // The last bytes handed over for the path while they are not yet on disk:
  // what a read of the file should see.
  std::optional<std::string> pending(const std::filesystem::path& path) const;
  // Waits until everything handed over is written (or failed).
  void flush();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;  // started by the first write
};

}  // namespace oz
