// The transport benchmark: the test host with the commands that site/bench.js
// times. The bytes move through the real command channel, page to system and
// system to page; the reference is a copy of the same bytes into freshly
// allocated memory in this process.
//   bench_config            answers {"size", "rounds"} ($OZ_BENCH_MIB, $OZ_BENCH_ROUNDS)
//   bench_sink <raw body>   answers {"size", "ok"}: ok when sampled bytes match the pattern
//   bench_prepare           makes the next answer of bench_take (not timed)
//   bench_take              answers the prepared bytes, moved, not copied
//   bench_reference         answers the milliseconds of malloc + memcpy of the size
//   bench_peaks {phase}     adds the peak memory since the last call to the phase ("up",
//                           "down", or null for none) and starts a new peak
//   bench_done {up, down, reference}  prints the medians, the ratios and the peaks, exits
#include <cstdlib>
#include <cstring>

#include "bench_lib.h"

namespace oz::bench {
namespace {

using e2e::pattern_byte;
using e2e::print_line;
using e2e::raw_body;

const std::size_t kSize = env_number("OZ_BENCH_MIB", 256) << 20;
const std::size_t kRounds = env_number("OZ_BENCH_ROUNDS", 5);

// Touched on the main thread only: every bench command runs there. Made before
// a round starts, as a document is read before the page asks for it.
SealedBytes prepared;

void sink(App&, CommandRequest request) {
  const RawBody* body = raw_body(request);
  if (body == nullptr) return request.responder.reject("a raw body was expected");
  bool ok = true;
  for (std::size_t i = 0; i < body->bytes.size; i += 4093) {
    ok = ok && body->bytes.data[i] == pattern_byte(i);
  }
  request.responder.resolve({{"size", body->bytes.size}, {"ok", ok}});
}

// The source is made and dropped here, so that it weighs on no peak of the channel.
double reference_copy() {
  Bytes source = e2e::pattern_bytes(kSize);
  auto start = std::chrono::steady_clock::now();
  auto* copy = static_cast<std::uint8_t*>(std::malloc(kSize));
  if (copy == nullptr) return -1;
  std::memcpy(copy, source.data(), kSize);
  // Keeps the copy from being optimised away.
  asm volatile("" : : "r"(copy) : "memory");
  double ms = ms_since(start);
  std::free(copy);
  return ms;
}

void done(App& app, CommandRequest request) {
  const Json* args = std::get_if<Json>(&request.args);
  if (args == nullptr || !args->is_object()) return request.responder.reject("results");
  double reference = median(numbers(*args, "reference"));
  print_line("transport benchmark: " + std::to_string(kSize >> 20) + " MiB, " +
             std::to_string(kRounds) + " rounds, medians");
  print_line("  reference (malloc + memcpy, first touch) " + fixed(reference, 1) + " ms");
  for (const char* direction : {"up", "down"}) {
    double ms = median(numbers(*args, direction));
    std::string name = std::string(direction) == "up" ? "page -> system" : "system -> page";
    print_line("  " + name + "  " + fixed(ms, 1) + " ms  " + fixed(ms / reference, 2) +
               "x reference  " + fixed(kSize / 1048576.0 / (ms / 1000), 0) + " MiB/s");
  }
  print_rounds(*args, {"reference", "up", "down"});
  for (const char* phase : {"up", "down"}) {
    print_peaks(phase, std::string("during the ") + phase + " rounds");
  }
  request.responder.resolve(nullptr);
  exit_app(app, 0);
}

}  // namespace
}  // namespace oz::bench

int main() {
  using namespace oz;
  using namespace oz::bench;
  e2e::HostCommands commands;
  commands["bench_config"] = [](App&, CommandRequest request) {
    request.responder.resolve({{"size", kSize}, {"rounds", kRounds}});
  };
  commands["bench_sink"] = sink;
  commands["bench_prepare"] = [](App&, CommandRequest request) {
    Bytes bytes = e2e::pattern_bytes(kSize);
    prepared = SealedBytes::copy_of(bytes.data(), bytes.size()).value();
    request.responder.resolve(nullptr);
  };
  commands["bench_take"] = [](App&, CommandRequest request) {
    request.responder.resolve_bytes(std::move(prepared));
    prepared = {};
  };
  commands["bench_reference"] = [](App&, CommandRequest request) {
    request.responder.resolve(reference_copy());
  };
  commands["bench_done"] = done;
  run_bench_host(std::move(commands));
}
