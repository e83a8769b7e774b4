// The application's own origin: its pages come from "ostrel://localhost".
// The navigation rule, the web-process extension and the scheme server all
// test against these.
#pragma once

#include <string_view>

namespace oz {

inline constexpr std::string_view kAppScheme = "ostrel";
inline constexpr std::string_view kAppHost = "localhost";

}  // namespace oz
