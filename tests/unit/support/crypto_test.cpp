/*
 * Tests the hashing and randomness helpers: sha256 and sha256_hex give the same digests from a
 * string or from a pointer and length, random_hex returns twice as many hex characters as bytes
 * asked for, and os_random_bytes fills a whole buffer or ends the process.
 */
#include "support/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace oz {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    auto data = reinterpret_cast<const std::uint8_t*>(c.input.data());
    EXPECT_EQ(sha256_hex(data, c.input.size()), c.hex);
    Sha256 digest = sha256(c.input);
    // The string overload must match the pointer-and-length one, the empty input included.
    EXPECT_EQ(digest, sha256(data, c.input.size()));
  }
}

TEST(Random, HexIsFreshLowerCaseHex) {
  EXPECT_EQ(random_hex(0), "");
  // 16 bytes give 32 characters; two draws that differ show the output is fresh.
  std::string a = random_hex(16), b = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Random, FillsBuffersLongerThanOneRead) {
  // Reads go 256 bytes at a time; the tail must be filled too.
  std::vector<std::uint8_t> bytes(1000, 0);
  os_random_bytes(bytes.data(), bytes.size());
  // Only the last 100 bytes are checked, and all 100 random bytes being zero by chance is
  // vanishingly unlikely.
  EXPECT_TRUE(std::any_of(bytes.end() - 100, bytes.end(), [](std::uint8_t b) { return b != 0; }));
}

TEST(RandomDeathTest, AFailedReadEndsTheProcess) {
  // A bad address makes the system call fail with EFAULT.
  EXPECT_DEATH(os_random_bytes(reinterpret_cast<std::uint8_t*>(8), 16), "fatal: random");
}

}  // namespace
}  // namespace oz
