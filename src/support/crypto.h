// Randomness and digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oz {

// Fills `out` from the operating system's random source. A failed read ends
// the process with a message: nothing may go on without randomness.
void os_random_bytes(std::uint8_t* out, std::size_t size);
// `bytes` random bytes as lower-case hex (2 digits a byte).
std::string random_hex(std::size_t bytes);

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(const std::uint8_t* data, std::size_t size);
inline Sha256 sha256(std::string_view bytes) {
  return sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
std::string sha256_hex(const std::uint8_t* data, std::size_t size);

}  // namespace oz
