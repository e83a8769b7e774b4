// Where open requests enter: supported documents, launch arguments, the open thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace oz {

struct OpenOutcome {
  std::uint32_t opened = 0;
  std::uint32_t focused = 0;
  std::uint32_t failed = 0;
};

// hwp, hwpx, docx, odt, xlsx, pdf or pptx, in any ASCII letter case.
bool is_supported_document(std::string_view path);

// The supported documents among the arguments after the first `skip`, in
// order; options ("-x") are dropped; relative paths are joined to `cwd` when given.
std::vector<std::string> document_paths_from_args(const std::vector<std::string>& args,
                                                  std::size_t skip,
                                                  const std::optional<std::string>& cwd);

// Opens the paths on a new thread, or keeps them for setup while the state
// does not exist yet. An empty list is dropped.
void open_paths_in_thread(App& app, std::vector<std::string> paths);

// Opens documents into windows; runs on worker threads only.
OpenOutcome open_paths(App& app, const std::vector<std::string>& paths,
                       const std::optional<std::string>& target, bool silent);

// Lets a test see every call of `open_paths` instead of opening; an empty
// function restores the real routine.
using OpenRoutine = std::function<OpenOutcome(App&, const std::vector<std::string>&,
                                              const std::optional<std::string>&, bool)>;
void set_open_routine_for_testing(OpenRoutine routine);

}  // namespace oz
