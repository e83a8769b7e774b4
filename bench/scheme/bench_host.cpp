// The scheme benchmark: the test host with the commands that site/bench.js
// calls. At start it writes small.bin (4 KiB) and large.bin ($OZ_BENCH_MIB,
// 256 MiB by default) into its site folder; a timer on the main loop measures
// how long the loop went without turning while the page read large.bin.
//   bench_config            answers {"size", "rounds"}
//   bench_gaps {reset}      answers the longest gap between timer ticks, in ms, then
//                           starts a new measurement when reset is true
//   bench_peaks {phase}     as in every benchmark host
//   bench_done {...}        prints the medians and ratios, exits
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>

#include "bench_lib.h"

namespace oz::bench {
namespace {

using e2e::print_line;

const std::size_t kSize = env_number("OZ_BENCH_MIB", 256) << 20;
const std::size_t kRounds = env_number("OZ_BENCH_ROUNDS", 3);

// Main thread only.
auto last_tick = std::chrono::steady_clock::now();
double longest_gap = 0;

gboolean tick(gpointer) {
  longest_gap = std::max(longest_gap, ms_since(last_tick));
  last_tick = std::chrono::steady_clock::now();
  return G_SOURCE_CONTINUE;
}

void write_files(App& app) {
  auto site = *resource_dir(app) / "site";
  std::ofstream(site / "small.bin", std::ios::binary) << std::string(4096, 's');
  std::ofstream large(site / "large.bin", std::ios::binary);
  const std::string piece(1 << 20, 'l');
  for (std::size_t written = 0; written < kSize; written += piece.size()) large << piece;
}

void done(App& app, CommandRequest request) {
  const Json* args = std::get_if<Json>(&request.args);
  if (args == nullptr || !args->is_object()) return request.responder.reject("results");
  const double small = median(numbers(*args, "small"));
  const double large = median(numbers(*args, "large"));
  const double body = median(numbers(*args, "body"));
  auto longest = [&](const char* key) {
    auto gaps = numbers(*args, key);
    return gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
  };
  print_line("scheme benchmark: " + std::to_string(kSize >> 20) + " MiB, " +
             std::to_string(kRounds) + " rounds, medians");
  print_line("  headers of small.bin (reference)  " + fixed(small, 1) + " ms");
  print_line("  headers of large.bin  " + fixed(large, 1) + " ms  " + fixed(large / small, 2) +
             "x reference");
  print_line("  whole body of large.bin  " + fixed(body, 0) + " ms  " +
             fixed(kSize / 1048576.0 / (body / 1000), 0) + " MiB/s");
  print_line("  longest gap of the main loop: reading large.bin " + fixed(longest("gaps"), 1) +
             " ms, small.bin " + fixed(longest("smallGaps"), 1) + " ms");
  print_peaks("small", "while small.bin was read (reference)");
  print_peaks("large", "while large.bin was read");
  const double growth = (peaks_of("large").ui - peaks_of("small").ui) / 1024.0;
  print_line("  UI peak growth for large.bin  " + fixed(growth, 0) + " MiB (" +
             fixed(growth * 1048576.0 / static_cast<double>(kSize), 3) + "x the file)");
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
    static bool written = false;
    if (!written) write_files(app);
    written = true;
    g_timeout_add(2, tick, nullptr);
    request.responder.resolve({{"size", kSize}, {"rounds", kRounds}});
  };
  commands["bench_gaps"] = [](App&, CommandRequest request) {
    request.responder.resolve(longest_gap);
    const Json* args = std::get_if<Json>(&request.args);
    if (args != nullptr && args->value("reset", false)) {
      longest_gap = 0;
      last_tick = std::chrono::steady_clock::now();
    }
  };
  commands["bench_done"] = done;
  run_bench_host(std::move(commands));
}
