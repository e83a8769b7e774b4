// The update worker's tools: blocking checks and downloads with progress
// states, version precedence, plain-text release notes and the update log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace oz {

class Core;

// Publishes an update state to the pages; false when no window could take it.
using UpdatePublisher = std::function<bool(Json state)>;

// Checks the endpoint for a version newer than the running one: no update
// (nullopt), the update, or an error. Without a time-out the service's own
// limit holds. `allow_http_for_test` lets plain http reach 127.0.0.1.
Result<std::optional<FoundUpdate>> check_for_update_blocking(
    Core& core, const std::string& endpoint, const std::string& pubkey,
    std::optional<std::chrono::seconds> timeout, bool allow_http_for_test = false);

// Downloads and verifies the package, publishing "progress" states.
Result<UpdatePackage> download_update_blocking(const FoundUpdate& update,
                                               const UpdatePublisher& publish);

// Turns the pieces of one download into "progress" states: the whole-number
// percentage, published each time it changes (0 throughout when the total
// length is unknown).
class DownloadProgress {
 public:
  explicit DownloadProgress(const UpdatePublisher& publish) : publish_(publish) {}
  void on_chunk(std::size_t length, std::optional<std::uint64_t> total);

 private:
  const UpdatePublisher& publish_;
  std::uint64_t received_ = 0;
  int last_ = -1;
};

struct ParsedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty ones kept
};

// A lenient reading: blanks around, leading "v"s, build metadata and missing
// minor or patch numbers are allowed; nullopt when it is not a version.
std::optional<ParsedVersion> parse_version(std::string_view text);
// True when `a` is a newer version than `b`; false when either is not a version.
bool is_newer_version(std::string_view a, std::string_view b);

// HTML release notes as short plain text: list items as bullets, tags
// removed, blank lines dropped, at most 1200 characters and an ellipsis.
std::string release_notes_text(std::string_view notes);

// Appends "<unix seconds> <message>" as one line to updater.log in the log
// folder, the message escaped (escape_log_text): it carries versions and
// error texts from outside. A line that cannot be written is dropped with a
// line on standard error; the caller never hears of it.
void append_update_log(App& app, std::string_view message);

// The running version as a semantic-version text.
std::string running_version(Core& core);

}  // namespace oz
