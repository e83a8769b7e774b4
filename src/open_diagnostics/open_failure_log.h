// The log of documents that failed to open in the web office: the page's
// report, reduced to fixed texts, allowed stage names and numbers, one JSON
// line per failure in "document-open.log" of the log folder, which rotates to
// "document-open.previous.log" at 1 MiB. Nothing the page writes as free
// text ever reaches the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/result.h"

namespace oz {

using Json = nlohmann::json;

// What the page reports when a document fails to open.
struct OpenFailure {
  std::string stage;
  std::string error_name;
  std::string message;
  std::uint64_t input_bytes = 0;
  std::optional<std::uint64_t> wasm_bytes;
  std::uint64_t elapsed_ms = 0;
};

inline constexpr std::size_t kMaxErrorNameBytes = 320;
inline constexpr std::size_t kMaxFailureMessageBytes = 2048;
// The current log never grows past this many bytes.
inline constexpr std::uint64_t kOpenLogLimit = 1 << 20;
inline constexpr std::string_view kOpenLogName = "document-open.log";
inline constexpr std::string_view kOpenLogPreviousName = "document-open.previous.log";

// The expected form of the record, as reading errors name it.
std::string_view open_failure_expecting();

// Reads the record: an object with the keys "stage", "errorName", "message",
// "inputBytes", "wasmBytes" (may be missing or null) and "elapsedMs" (other
// keys ignored), or an array of exactly these six values in that order. The
// error's text says what was wrong, for the command's rejection.
Result<OpenFailure> read_open_failure(const Json& value);

// The stage names of the web office that the log accepts, compared exactly.
bool is_allowed_open_stage(std::string_view stage);

// One of ten fixed error names: the name itself when it is one of them, else "Error".
std::string_view sanitize_error_name(std::string_view name);
// One of twelve fixed texts chosen by what the message says.
std::string_view sanitize_failure_message(std::string_view message);

// The log line (without its line feed) for a record whose stage was allowed:
// {"failure":{...reduced record...},"unixMs":n}.
std::string open_log_line(const OpenFailure& failure, std::uint64_t unix_ms);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point now);

// Appends the line and its line feed to the current log in one write,
// rotating first when the log would pass kOpenLogLimit. Nothing here waits:
// when anything but a regular file stands in place of the log, the line is
// dropped with one line on standard error (kNotRegularFile). The caller
// serialises the writers (see log_open_failure).
Result<void> append_open_log_line(const std::filesystem::path& folder, std::string_view line);

// The command's work after its sender check: drops a record with an unknown
// stage or an over-long name or message, otherwise appends its line to the log
// in `log_dir` (created when missing) under the one process-wide log lock.
// Every failure is silent; the record is then dropped.
void log_open_failure(const std::optional<std::filesystem::path>& log_dir,
                      const OpenFailure& failure, std::chrono::system_clock::time_point now);

}  // namespace oz
