// What every benchmark host shares: sizes from the environment, timing,
// medians, and the peak memory of the UI process and the engine's processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "host_lib.h"

namespace oz::bench {

// A positive number from the environment, or the fallback.
std::size_t env_number(const char* name, std::size_t fallback);
double ms_since(std::chrono::steady_clock::time_point start);
double median(std::vector<double> values);
std::string fixed(double value, int digits);
// The numbers of an array member of a JSON object.
std::vector<double> numbers(const Json& args, const char* key);

// Prints each key's numbers as "  rounds, ms, <key>: n n n".
void print_rounds(const Json& args, std::initializer_list<const char*> keys);

// Runs a benchmark host: the commands of every test host, bench_peaks, and
// the benchmark's own `commands`.
[[noreturn]] void run_bench_host(e2e::HostCommands commands);

// The peak resident sizes in KiB of one phase: the UI process and each
// web-engine process (by program name and pid).
struct Peaks {
  long ui = 0;
  std::map<std::string, long> engine;
};

// The command bench_peaks {phase}: adds the peak memory since the last call
// to the phase (none: to no phase) and starts a new peak. Main thread only.
void record_peaks(App& app, CommandRequest request);
const Peaks& peaks_of(const std::string& phase);
// Prints the peaks of a phase, one line a process.
void print_peaks(const std::string& phase, const std::string& title);

}  // namespace oz::bench
