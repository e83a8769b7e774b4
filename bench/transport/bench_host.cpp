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
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "host_lib.h"

namespace oz::bench {
namespace {

using e2e::pattern_byte;
using e2e::print_line;
using e2e::raw_body;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  unsigned long long number = std::strtoull(value, &end, 10);
  return end != value && *end == '\0' && number > 0 ? number : fallback;
}

const std::size_t kSize = env_number("OZ_BENCH_MIB", 256) << 20;
const std::size_t kRounds = env_number("OZ_BENCH_ROUNDS", 5);

// Touched on the main thread only: every bench command runs there.
Bytes prepared;

// The peak resident sizes in KiB of each direction's rounds: the UI process
// and each web-engine process (by program name and pid).
struct Peaks {
  long ui = 0;
  std::map<std::string, long> engine;
};
std::map<std::string, Peaks> peaks;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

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

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The peak resident size of a process in KiB, from /proc/<pid>/status.
long peak_kib(const std::string& pid) {
  std::istringstream status(read_text("/proc/" + pid + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Process {
  std::string pid;
  std::string name;
};

// Every descendant of this process, with its program's file name.
std::vector<Process> descendants() {
  std::vector<std::pair<Process, std::string>> all;  // process, parent
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      std::string pid = entry->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_text("/proc/" + pid + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, parent;
      rest >> state >> parent;
      std::string command = read_text("/proc/" + pid + "/cmdline");
      command = command.substr(0, command.find('\0'));
      all.push_back({{pid, command.substr(command.rfind('/') + 1)}, parent});
    }
    closedir(dir);
  }
  std::vector<Process> found;
  std::vector<std::string> parents = {std::to_string(getpid())};
  while (!parents.empty()) {
    std::string parent = parents.back();
    parents.pop_back();
    for (const auto& [process, its_parent] : all) {
      if (its_parent != parent) continue;
      found.push_back(process);
      parents.push_back(process.pid);
    }
  }
  return found;
}

// Writing 5 to clear_refs starts a new peak at the current resident size.
void reset_peak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

void record_peaks(App&, CommandRequest request) {
  const Json* args = std::get_if<Json>(&request.args);
  std::string phase;
  if (args != nullptr && args->contains("phase") && (*args)["phase"].is_string()) {
    phase = (*args)["phase"].get<std::string>();
  }
  std::vector<Process> engine;
  for (const Process& process : descendants()) {
    if (process.name.rfind("WebKit", 0) == 0) engine.push_back(process);
  }
  if (!phase.empty()) {
    Peaks& record = peaks[phase];
    record.ui = std::max(record.ui, peak_kib("self"));
    for (const Process& process : engine) {
      long& kib = record.engine[process.name + " " + process.pid];
      kib = std::max(kib, peak_kib(process.pid));
    }
  }
  reset_peak("self");
  for (const Process& process : engine) reset_peak(process.pid);
  request.responder.resolve(nullptr);
}

std::vector<double> numbers(const Json& args, const char* key) {
  std::vector<double> out;
  if (args.contains(key) && args[key].is_array()) {
    for (const Json& value : args[key]) {
      if (value.is_number()) out.push_back(value.get<double>());
    }
  }
  return out;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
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
  for (const char* key : {"reference", "up", "down"}) {
    std::string line = std::string("  rounds, ms, ") + key + ":";
    for (double ms : numbers(*args, key)) line += " " + fixed(ms, 0);
    print_line(line);
  }
  for (const char* phase : {"up", "down"}) {
    const Peaks& record = peaks[phase];
    print_line(std::string("peak memory (VmHWM) during the ") + phase + " rounds");
    print_line("  UI process  " + std::to_string(record.ui / 1024) + " MiB");
    for (const auto& [name, kib] : record.engine) {
      print_line("  " + name + "  " + std::to_string(kib / 1024) + " MiB");
    }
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
  e2e::add_common_commands(commands);
  commands["bench_config"] = [](App&, CommandRequest request) {
    request.responder.resolve({{"size", kSize}, {"rounds", kRounds}});
  };
  commands["bench_sink"] = sink;
  commands["bench_prepare"] = [](App&, CommandRequest request) {
    prepared = e2e::pattern_bytes(kSize);
    request.responder.resolve(nullptr);
  };
  commands["bench_take"] = [](App&, CommandRequest request) {
    request.responder.resolve_bytes(std::move(prepared));
    prepared = {};
  };
  commands["bench_reference"] = [](App&, CommandRequest request) {
    request.responder.resolve(reference_copy());
  };
  commands["bench_peaks"] = record_peaks;
  commands["bench_done"] = done;
  e2e::run_host(std::move(commands));
}
