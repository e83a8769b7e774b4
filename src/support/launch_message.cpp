/*
 * Frames a launch as length-prefixed byte fields and parses them back; the receiver reads the
 * outer length with announced_length, then hands the rest to decode_launch_fields.
 */
#include "support/launch_message.h"

namespace oz {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

}  // namespace

std::uint32_t announced_length(std::string_view head) {
  std::uint32_t value = 0;
  // Big-endian: the bytes 00 00 01 02 read as 258.
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(head[i]);
  return value;
}

std::string encode_launch(const LaunchMessage& launch) {
  std::string fields;
  auto add = [&](const std::string& field) {
    put_u32(fields, static_cast<std::uint32_t>(field.size()));
    fields += field;
  };
  add(launch.cwd);
  for (const auto& arg : launch.args) add(arg);
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(fields.size()));
  return message + fields;
}

std::optional<LaunchMessage> decode_launch_fields(std::string_view fields) {
  std::vector<std::string> out;
  while (!fields.empty()) {
    // A field whose length or bytes run past the end fails the whole message.
    if (fields.size() < 4) return std::nullopt;
    std::uint32_t size = announced_length(fields);
    fields.remove_prefix(4);
    if (fields.size() < size) return std::nullopt;
    out.emplace_back(fields.substr(0, size));
    fields.remove_prefix(size);
  }
  // Empty input holds no working directory; the first field is the cwd and the rest are arguments.
  if (out.empty()) return std::nullopt;
  LaunchMessage launch;
  launch.cwd = std::move(out.front());
  launch.args.assign(std::make_move_iterator(out.begin() + 1), std::make_move_iterator(out.end()));
  return launch;
}

}  // namespace oz
