// The application's own origin: its pages come from "ostrel://localhost".
// The navigation rule, the web-process extension and the scheme server all
// test against these.
#pragma once

#include <string_view>

namespace oz {

struct Url;

inline constexpr std::string_view kAppScheme = "ostrel";
inline constexpr std::string_view kAppHost = "localhost";

// The scheme is "ostrel", the host exactly "localhost", and no port is given.
bool is_app_origin(const Url& url);
bool is_app_origin(std::string_view url);

}  // namespace oz
