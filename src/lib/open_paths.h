// The open routine: where every open request ends, from the command line, a
// second launch, the operating system, a drop or a multi-file pick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace oz {

struct PendingOpen;
class Core;

inline constexpr std::uint64_t kLargestDocument = 1ull << 30;  // 1 GiB

struct OpenOutcome {
  std::uint32_t opened = 0;
  std::uint32_t focused = 0;
  std::uint32_t failed = 0;

  bool operator==(const OpenOutcome&) const = default;
};

// Opens documents into windows; runs on worker threads only.
OpenOutcome open_paths(Core& core, const std::vector<std::string>& paths,
                       const std::optional<std::string>& target, bool silent);

// Lets a test see every call of `open_paths` instead of opening; an empty
// function restores the real routine.
using OpenRoutine = std::function<OpenOutcome(Core&, const std::vector<std::string>&,
                                              const std::optional<std::string>&, bool)>;
void set_open_routine_for_testing(OpenRoutine routine);

// A document read for opening, or why it could not be: "unreadable",
// "not-file" or "too-large" (over 1 GiB). The path is looked at, then opened
// once: the canonical path comes from that open file and the bytes are read
// from it, never past the limit; a FIFO or a device is never opened.
struct ReadDocument {
  std::string name;            // the requested path's last component
  std::filesystem::path path;  // canonical, from the open file
  SealedBytes bytes;
};
Result<ReadDocument> read_document_file(const std::filesystem::path& path);
// The failure code of a failed read_document_file.
std::string_view read_failure_code(const Error& error);

// The last component of a path as text (invalid UTF-8 replaced), "" when none.
std::string file_name_of(const std::filesystem::path& path);

// A document sent to a window counts as on its way for 15,000 ms.
bool is_pending_open_fresh(App& app, const std::optional<PendingOpen>& pending);

// Keeps a document for its window's page; returns its id.
std::uint64_t register_document(Core& core, const std::string& label, std::string name,
                                SealedBytes bytes);

// The failure box: title "오스트렐 오피스", the message, a line break, the detail.
void show_message_box(App& app, const std::string& message, const std::string& detail,
                      AlertLevel level);

}  // namespace oz
