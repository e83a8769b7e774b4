// Files compiled into the program (page scripts, configuration, stub page, icon).
#pragma once

#include <string_view>

namespace oz {

// The bytes of a file of the source tree, by its relative path; empty when unknown.
std::string_view embedded_file(std::string_view path);

}  // namespace oz
