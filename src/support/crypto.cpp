#include "support/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <vector>

#include "support/fd_io.h"
#include "support/log.h"
#include "support/text.h"

namespace oz {

void os_random_bytes(std::uint8_t* out, std::size_t size) {
  // Requests of up to 256 bytes are answered whole once the pool is ready; the loop still
  // takes short reads and signals as they come.
  auto read = transfer(-1, size, [&](std::size_t done) {
    return getrandom(out + done, std::min<std::size_t>(size - done, 256), 0);
  });
  if (!read) fatal("random: " + read.error().message());
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  os_random_bytes(buffer.data(), buffer.size());
  return hex_lower(buffer.data(), buffer.size());
}

Sha256 sha256(const std::uint8_t* data, std::size_t size) {
  Sha256 digest{};
  if (EVP_Digest(data, size, digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    fatal("sha256: the digest could not be computed");
  }
  return digest;
}

std::string sha256_hex(const std::uint8_t* data, std::size_t size) {
  Sha256 digest = sha256(data, size);
  return hex_lower(digest.data(), digest.size());
}

}  // namespace oz
