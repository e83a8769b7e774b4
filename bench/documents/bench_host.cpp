// The documents benchmark: the test host with the commands that site/bench.js
// calls. At start it writes a document of $OZ_BENCH_MIB (256 MiB by default)
// into its data folder.
//   bench_config            answers {"size", "rounds"}
//   bench_open              opens the document through the shell's open routine
//   bench_reference_open    answers the ms of reading the document and one copy of it
//   bench_reference_save    answers the ms of writing the same bytes to a new file and a sync
//   bench_peaks {phase}     as in every benchmark host
//   bench_done {...}        prints the medians, the ratios and the peaks, exits
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench_lib.h"
#include "lib/open.h"
#include "lib/open_paths.h"
#include "support/fd_io.h"
#include "support/files.h"

namespace oz::bench {
namespace {

using e2e::print_line;

const std::size_t kSize = env_number("OZ_BENCH_MIB", 256) << 20;
const std::size_t kRounds = env_number("OZ_BENCH_ROUNDS", 5);

std::filesystem::path folder(App& app) { return *app_data_dir(app) / "bench"; }
std::filesystem::path document(App& app) { return folder(app) / "large.docx"; }

void write_document(App& app) {
  std::filesystem::create_directories(folder(app));
  Bytes bytes = e2e::pattern_bytes(kSize);
  auto written = write_file_atomically(document(app), bytes.data(), bytes.size());
  if (!written) fatal("the benchmark document: " + written.error().message());
}

// Reads the document into fresh memory and copies it once more: what the page
// holding the bytes costs at the least, for a program of its own.
double reference_open(App& app) {
  auto start = std::chrono::steady_clock::now();
  UniqueFd file(::open(document(app).c_str(), O_RDONLY | O_CLOEXEC));
  auto* read = static_cast<std::uint8_t*>(std::malloc(kSize));
  auto* copy = static_cast<std::uint8_t*>(std::malloc(kSize));
  if (!file || read == nullptr || copy == nullptr || !read_exact(file.get(), read, kSize)) {
    fatal("the reference read failed");
  }
  std::memcpy(copy, read, kSize);
  asm volatile("" : : "r"(copy) : "memory");
  double ms = ms_since(start);
  std::free(read);
  std::free(copy);
  return ms;
}

// Writes the same bytes to a new file and syncs it.
double reference_save(App& app) {
  Bytes bytes = e2e::pattern_bytes(kSize);
  const auto path = folder(app) / "reference.bin";
  auto start = std::chrono::steady_clock::now();
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file || !write_all(file.get(), bytes.data(), bytes.size()) || ::fsync(file.get()) != 0) {
    fatal("the reference write failed");
  }
  double ms = ms_since(start);
  ::unlink(path.c_str());
  return ms;
}

void done(App& app, CommandRequest request) {
  const Json* args = std::get_if<Json>(&request.args);
  if (args == nullptr || !args->is_object()) return request.responder.reject("results");
  print_line("documents benchmark: " + std::to_string(kSize >> 20) + " MiB, " +
             std::to_string(kRounds) + " rounds, medians");
  for (const auto& [name, key, reference] :
       {std::tuple{"open until the page holds the bytes", "open", "openReference"},
        std::tuple{"save from the page until synced", "save", "saveReference"}}) {
    double ms = median(numbers(*args, key));
    double ref = median(numbers(*args, reference));
    print_line(std::string("  ") + name + "  " + fixed(ms, 1) + " ms  " + fixed(ms / ref, 2) +
               "x reference (" + fixed(ref, 1) + " ms)");
  }
  print_rounds(*args, {"open", "openReference", "save", "saveReference"});
  print_peaks("open", "while opening");
  print_peaks("save", "while saving");
  request.responder.resolve(nullptr);
  exit_app(app, 0);
}

}  // namespace
}  // namespace oz::bench

int main() {
  using namespace oz;
  using namespace oz::bench;
  e2e::HostCommands commands;
  commands["bench_config"] = [](App& app, CommandRequest request) {
    write_document(app);
    request.responder.resolve({{"size", kSize}, {"rounds", kRounds}});
  };
  commands["bench_open"] = [](App& app, CommandRequest request) {
    spawn_thread(app, "bench-open", [&app, label = request.webview] {
      open_paths(e2e::host_core(), {document(app).string()}, label, true);
    });
    request.responder.resolve(nullptr);
  };
  commands["bench_reference_open"] = [](App& app, CommandRequest request) {
    request.responder.resolve(reference_open(app));
  };
  commands["bench_reference_save"] = [](App& app, CommandRequest request) {
    request.responder.resolve(reference_save(app));
  };
  commands["bench_done"] = done;
  run_bench_host(std::move(commands));
}
