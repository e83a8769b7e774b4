/*
 * Turns the page's report of a failed document open, given as a JSON object or a six-element
 * array, into an OpenFailure, and appends a reduced form of it as one JSON line to a rotating log.
 * read_open_failure walks the kFields table and hands each value to read_field, which checks its
 * kind and stores it. log_open_failure drops records with an unknown stage or over-long texts,
 * then, under one process-wide mutex, creates the folder and passes open_log_line's text to
 * append_open_log_line. Before a line would push the current log past kOpenLogLimit, the current
 * file is renamed over the previous one, so only these two files ever hold lines.
 */
#include "open_diagnostics/open_failure_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>

#include "support/append_log.h"
#include "support/fd_io.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace oz {

namespace {

// The record's fields in the order of its array form.
enum class Field { stage, error_name, message, input_bytes, wasm_bytes, elapsed_ms };
// The table order gives both the positions in the array form and the order in which the object
// form is checked, so a record with several faults reports the first field in this order.
constexpr std::array<std::pair<std::string_view, Field>, 6> kFields = {{
    {"stage", Field::stage},
    {"errorName", Field::error_name},
    {"message", Field::message},
    {"inputBytes", Field::input_bytes},
    {"wasmBytes", Field::wasm_bytes},
    {"elapsedMs", Field::elapsed_ms},
}};

// The text names the key and the expected kind, for example "invalid type for field stage of
// struct OpenFailure: expected a string".
Error field_error(std::string_view key, std::string_view expected) {
  return Error{"invalid type for field " + std::string(key) + " of " +
               std::string(open_failure_expecting()) + ": expected " + std::string(expected)};
}

// Stores one field's value; a value of the wrong kind is an error.
Result<void> read_field(OpenFailure& out, std::string_view key, Field field, const Json& value) {
  switch (field) {
    case Field::stage:
    case Field::error_name:
    case Field::message: {
      if (!value.is_string()) return unexpected(field_error(key, "a string"));
      // One branch serves all three text fields by choosing which member the reference binds to.
      std::string& text = field == Field::stage        ? out.stage
                          : field == Field::error_name ? out.error_name
                                                       : out.message;
      text = value.get<std::string>();
      return {};
    }
    // Only wasmBytes accepts null, which leaves it empty; any other value falls through to the
    // unsigned-number check it shares with inputBytes and elapsedMs.
    case Field::wasm_bytes:
      if (value.is_null()) {
        out.wasm_bytes.reset();
        return {};
      }
      [[fallthrough]];
    case Field::input_bytes:
    case Field::elapsed_ms: {
      auto number = json_u64(value);
      if (!number) return unexpected(field_error(key, "an unsigned 64-bit integer"));
      // Exactly one of these three assignments matches, because field is one of the three cases
      // that reach here.
      if (field == Field::input_bytes) out.input_bytes = *number;
      if (field == Field::wasm_bytes) out.wasm_bytes = *number;
      if (field == Field::elapsed_ms) out.elapsed_ms = *number;
      return {};
    }
  }
  // Reached only for a Field value outside the enum's six members.
  return {};
}

constexpr std::array<std::string_view, 8> kStages = {
    "loadFile",     "read-file",      "pageCount",       "getPageSvg",
    "editor-ready", "document-state", "first-page-view", "read-distribution"};

constexpr std::array<std::string_view, 10> kErrorNames = {
    "Error",       "TypeError",    "LinkError",    "RangeError",    "AbortError",
    "SyntaxError", "RuntimeError", "CompileError", "NotFoundError", "NotReadableError"};

// The one lock of the log: it serialises the writing of a line, rotation included.
std::mutex& open_log_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string_view open_failure_expecting() { return "struct OpenFailure"; }

Result<OpenFailure> read_open_failure(const Json& value) {
  OpenFailure out;
  if (value.is_array()) {
    // An array of the wrong length fails before any element is read, for example five values give
    // "invalid length 5, expected struct OpenFailure with 6 elements".
    if (value.size() != kFields.size())
      return unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                        std::string(open_failure_expecting()) + " with 6 elements");
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (auto read = read_field(out, kFields[i].first, kFields[i].second, value[i]); !read)
        return unexpected(read.error());
    return out;
  }
  if (!value.is_object()) return unexpected("expected " + std::string(open_failure_expecting()));
  // Only the table's keys are looked up, which is why any extra keys in the object are ignored.
  for (const auto& [key, field] : kFields) {
    auto found = value.find(key);
    if (found == value.end()) {
      // A missing wasmBytes leaves the optional empty, just as null does; any other missing key
      // rejects the record.
      if (field == Field::wasm_bytes) continue;
      return unexpected("missing field " + std::string(key) + " of " +
                        std::string(open_failure_expecting()));
    }
    if (auto read = read_field(out, key, field, *found); !read) return unexpected(read.error());
  }
  return out;
}

bool is_allowed_open_stage(std::string_view stage) {
  return std::find(kStages.begin(), kStages.end(), stage) != kStages.end();
}

std::string_view sanitize_error_name(std::string_view name) {
  auto found = std::find(kErrorNames.begin(), kErrorNames.end(), name);
  // The returned view always points into the static table and never into the caller's text; an
  // unknown name such as "MyError" becomes "Error", the table's first entry.
  return found != kErrorNames.end() ? *found : kErrorNames.front();
}

std::string_view sanitize_failure_message(std::string_view message) {
  // Exact matches and the two English prefixes use the text trimmed at both ends, the Korean
  // prefix only at its start, and the lowercase checks the untrimmed text; for example " Request
  // timeout: loadFile " trims to an exact rule and keeps its own wording.
  const std::string_view trimmed = trim_unicode_space(message);
  struct Exact {
    std::string_view message, text;
  };
  static constexpr Exact kExact[] = {
      {"unreachable", "WASM unreachable trap"},
      {"pageCount=0", "Document has no pages"},
      {"Editor destroyed", "Editor destroyed"},
      {"Request timeout: loadFile", "Request timeout: loadFile"},
      {"Request timeout: pageCount", "Request timeout: pageCount"},
      {"Request timeout: getPageSvg", "Request timeout: getPageSvg"},
      {"memory access out of bounds", "WASM memory access out of bounds"},
      {"Request timeout: getDocumentState", "Request timeout: getDocumentState"},
  };
  for (const Exact& rule : kExact)
    if (trimmed == rule.message) return rule.text;
  if (trimmed.starts_with("Unreachable code should not be executed"))
    return "WASM unreachable trap";
  if (trimmed.starts_with("Out of bounds memory access")) return "WASM memory access out of bounds";
  if (trim_unicode_space_start(message).starts_with("유효하지 않은 파일"))
    return "Engine rejected the file as invalid";
  // Case-insensitive fallbacks: "Failed to allocate 4096 bytes" gives "Memory allocation failed",
  // and "Request timeout: save" gives "Editor request timed out".
  const std::string lower = ascii_lower(message);
  if (lower.find("out of memory") != std::string::npos ||
      lower.find("failed to allocate") != std::string::npos)
    return "Memory allocation failed";
  if (lower.starts_with("request timeout:")) return "Editor request timed out";
  // Any other message, whatever it says, becomes this fixed text.
  return "Error details omitted";
}

std::string open_log_line(const OpenFailure& failure, std::uint64_t unix_ms) {
  // Only the stage is copied from the page as it is, and this function is meant for stages already
  // checked by is_allowed_open_stage; the name and message pass through the sanitizers.
  Json reduced = {
      {"elapsedMs", failure.elapsed_ms},
      {"errorName", sanitize_error_name(failure.error_name)},
      {"inputBytes", failure.input_bytes},
      {"message", sanitize_failure_message(failure.message)},
      {"stage", failure.stage},
      {"wasmBytes", failure.wasm_bytes ? Json(*failure.wasm_bytes) : Json(nullptr)},
  };
  return json_text(Json{{"failure", std::move(reduced)}, {"unixMs", unix_ms}});
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A time before the epoch has a negative count, which would wrap when cast to unsigned, so it
  // becomes 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Result<void> append_open_log_line(const std::filesystem::path& folder, std::string_view line) {
  // The line plus its line feed must fit in an empty log, which is why one byte is kept for the
  // line feed.
  if (line.size() > kOpenLogLimit - 1) return unexpected("log line exceeds limit", EINVAL);
  const std::filesystem::path current = folder / kOpenLogName;
  const std::filesystem::path previous = folder / kOpenLogPreviousName;

  // Opened without waiting: whatever stands in place of the log, the caller
  // (the main thread) goes on.
  auto file = open_append_log(current);
  // Rotation example: a log of 1,048,500 bytes and a 100-byte line give 1,048,601, which is more
  // than 1,048,576, so the file is closed, the previous log removed (a missing one is no error)
  // and the current one renamed over it. When the open itself failed, no rotation is tried.
  if (file && file->size + line.size() + 1 > kOpenLogLimit) {
    file->fd.reset();
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
      return unexpected(errno_error("remove " + previous.string()));
    if (::rename(current.c_str(), previous.c_str()) != 0)
      return unexpected(errno_error("rotate " + current.string()));
    file = open_append_log(current);
  }
  if (!file) {
    if (file.error().code == kNotRegularFile) log_line(file.error().text + ": a line was dropped");
    return unexpected(file.error());
  }
  // The line and its line feed in one write: a crash never leaves a line
  // without its end for the next one to be glued to.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  auto written = write_all(file->fd.get(), whole.data(), whole.size());
  // A close error is reported only when the write succeeded, so it never hides the write's own
  // error.
  if (::close(file->fd.release()) != 0 && written) return unexpected(errno_error("close"));
  return written;
}

void log_open_failure(const std::optional<std::filesystem::path>& log_dir,
                      const OpenFailure& failure, std::chrono::system_clock::time_point now) {
  // The cheap checks run before the lock, so rejected records never wait for another writer.
  if (!is_allowed_open_stage(failure.stage)) return;
  if (failure.error_name.size() > kMaxErrorNameBytes) return;
  if (failure.message.size() > kMaxFailureMessageBytes) return;
  try {
    // The lock covers folder creation, the size check, the rotation and the write, so two threads
    // cannot interleave a rename with an append.
    std::lock_guard lock(open_log_lock());
    if (!log_dir || !create_folders(*log_dir)) return;
    (void)append_open_log_line(*log_dir, open_log_line(failure, unix_ms(now)));
  } catch (const std::exception&) {
    // Failing to log a failure is no reason to end the application: the record is dropped.
  }
}

}  // namespace oz
