/*
 * Gives every benchmark host the same helpers: sizes from the environment, timing, medians, number
 * formatting, number arrays read from JSON, and tracking of peak memory. record_peaks walks /proc
 * for the descendants of this process and keeps those whose program name begins with "WebKit". It
 * folds their VmHWM and the UI process's own into all_peaks under the requested phase, then resets
 * every peak. peaks_of and print_peaks read that map later. run_bench_host registers record_peaks
 * as bench_peaks.
 */
#include "bench_lib.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace oz::bench {

namespace {

// Phase to peaks. Both record_peaks and peaks_of create an entry through operator[], so a phase
// that was never recorded reads as zeros.
std::map<std::string, Peaks> all_peaks;

// A missing or unreadable file yields an empty string, which the callers treat as no match.
std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The peak resident size of a process in KiB, from /proc/<pid>/status.
long peak_kib(const std::string& pid) {
  // atol skips the spaces after the six characters of "VmHWM:" and stops at " kB". The -1 for a
  // process that has already gone loses to the std::max in record_peaks.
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
  // Collects every process first, because a parent may be listed after its children.
  std::vector<std::pair<Process, std::string>> all;  // process, parent
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      std::string pid = entry->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_text("/proc/" + pid + "/stat");
      // The command name inside the parentheses may itself contain ')' or spaces, so parsing
      // starts after the last ')'. The fields that follow are the state and then the parent pid.
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, parent;
      rest >> state >> parent;
      std::string command = read_text("/proc/" + pid + "/cmdline");
      // cmdline holds the arguments separated by NULs, so only argv[0] is kept. A kernel thread's
      // empty cmdline gives an empty name.
      command = command.substr(0, command.find('\0'));
      // With no '/', rfind gives npos and npos + 1 wraps to 0, which keeps the whole name.
      all.push_back({{pid, command.substr(command.rfind('/') + 1)}, parent});
    }
    closedir(dir);
  }
  std::vector<Process> found;
  // Depth-first from this process: every match is queued as a parent in turn, so grandchildren are
  // found as well.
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

}  // namespace

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  unsigned long long number = std::strtoull(value, &end, 10);
  // Rejects empty text, trailing characters and zero: "12" gives 12, while "12x" and "0" give the
  // fallback.
  return end != value && *end == '\0' && number > 0 ? number : fallback;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  // An even count averages the middle pair: {3,1,4,2} sorts to 1,2,3,4, mid is 2, and the result
  // is (2+3)/2 = 2.5.
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::vector<double> numbers(const Json& args, const char* key) {
  std::vector<double> out;
  // A non-object, a missing key or a non-array gives an empty vector, and median turns that into
  // 0. Elements that are not numbers are skipped.
  if (args.is_object() && args.contains(key) && args[key].is_array()) {
    for (const Json& value : args[key]) {
      if (value.is_number()) out.push_back(value.get<double>());
    }
  }
  return out;
}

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
  // With no string phase the peaks are only reset. This discards the memory used between phases.
  if (!phase.empty()) {
    Peaks& record = all_peaks[phase];
    // The max across calls lets a phase that spans several rounds keep its largest peak.
    record.ui = std::max(record.ui, peak_kib("self"));
    for (const Process& process : engine) {
      // The key includes the pid, so two processes of the same program stay apart.
      long& kib = record.engine[process.name + " " + process.pid];
      kib = std::max(kib, peak_kib(process.pid));
    }
  }
  // The reset comes after the recording, so the next call sees only the interval since this one.
  reset_peak("self");
  for (const Process& process : engine) reset_peak(process.pid);
  request.responder.resolve(nullptr);
}

// std::map references stay valid across later insertions.
const Peaks& peaks_of(const std::string& phase) { return all_peaks[phase]; }

void print_rounds(const Json& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string line = std::string("  rounds, ms, ") + key + ":";
    for (double ms : numbers(args, key)) line += " " + fixed(ms, 0);
    e2e::print_line(line);
  }
}

void run_bench_host(e2e::HostCommands commands) {
  e2e::add_common_commands(commands);
  // Overwrites any command of the same name already in `commands`.
  commands["bench_peaks"] = record_peaks;
  e2e::run_host(std::move(commands));
}

void print_peaks(const std::string& phase, const std::string& title) {
  const Peaks& record = peaks_of(phase);
  e2e::print_line("peak memory (VmHWM) " + title);
  // Integer division truncates: 1535 KiB prints as 1 MiB.
  e2e::print_line("  UI process  " + std::to_string(record.ui / 1024) + " MiB");
  for (const auto& [name, kib] : record.engine) {
    e2e::print_line("  " + name + "  " + std::to_string(kib / 1024) + " MiB");
  }
}

}  // namespace oz::bench
