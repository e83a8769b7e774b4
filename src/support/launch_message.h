// What a later launch hands to the running instance: its working directory
// and its argument list. On the wire: a 4-byte big-endian length, then
// fields, each a 4-byte big-endian length and its bytes: the working
// directory, then the arguments. Fields are bytes, not text, so no file name
// is changed on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oz {

struct LaunchMessage {
  std::string cwd;
  std::vector<std::string> args;

  bool operator==(const LaunchMessage&) const = default;
};

// A message larger than this is refused.
inline constexpr std::uint32_t kLargestLaunchMessage = 8u << 20;

std::string encode_launch(const LaunchMessage& launch);
// The length a message announces in its first 4 bytes (`head` holds at least 4).
std::uint32_t announced_length(std::string_view head);
// The fields after the length; nullopt when they do not fit together exactly
// or hold no working directory.
std::optional<LaunchMessage> decode_launch_fields(std::string_view fields);

}  // namespace oz
