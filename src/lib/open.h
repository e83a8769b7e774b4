// Where open requests come from: supported documents among launch arguments
// and open-request URLs, and the thread that hands them to the open routine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace oz {

class Core;

// hwp, hwpx, docx, odt, xlsx, pdf or pptx, in any ASCII letter case.
bool is_supported_document(std::string_view path);

// The supported documents among the arguments after the first `skip`, in
// order; options ("-x") are dropped; relative paths are joined to `cwd` when given.
std::vector<std::string> document_paths_from_args(const std::vector<std::string>& args,
                                                  std::size_t skip,
                                                  const std::optional<std::string>& cwd);

// The supported local paths of an open-documents request's URLs, in order.
std::vector<std::string> opened_document_paths(const std::vector<std::string>& urls);

// Opens the paths on a new thread, or keeps them for setup while the state
// does not exist yet. An empty list is dropped.
void open_paths_in_thread(Core& core, std::vector<std::string> paths);

}  // namespace oz
