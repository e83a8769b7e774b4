#include "support/sealed_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "unit/kit/child.h"

namespace oz {
namespace {

constexpr std::uint64_t kSize = 1 << 20;

UniqueFd memory_file(std::uint64_t size) {
  UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fd.reset();
  return fd;
}

TEST(SealedBytes, APeersFileIsTakenOnlySealedAndOfTheGivenSize) {
  struct Case {
    const char* name;
    std::uint64_t size;
    int seals;
    bool taken;
  } cases[] = {
      {"sealed", kSize, F_SEAL_SHRINK | F_SEAL_WRITE, true},
      {"not sealed", kSize, 0, false},
      {"free to shrink", kSize, F_SEAL_WRITE | F_SEAL_GROW, false},
      {"free to be written", kSize, F_SEAL_SHRINK | F_SEAL_GROW, false},
      {"shorter", kSize - 1, F_SEAL_SHRINK | F_SEAL_WRITE, false},
      {"longer", kSize + 1, F_SEAL_SHRINK | F_SEAL_WRITE, false},
  };
  for (const Case& c : cases) {
    UniqueFd fd = memory_file(c.size);
    ASSERT_TRUE(fd) << c.name;
    ASSERT_EQ(::fcntl(fd.get(), F_ADD_SEALS, c.seals), 0) << c.name;
    auto adopted = SealedBytes::adopt(std::move(fd), kSize);
    ASSERT_EQ(adopted.has_value(), c.taken) << c.name;
    if (!c.taken) continue;
    auto mapped = adopted->map();
    ASSERT_TRUE(mapped) << c.name;
    EXPECT_EQ(mapped->size, kSize);
    EXPECT_EQ(mapped->data[kSize - 1], 0);
  }
}

// A sender that still holds the file shrinks it and seals it while it is
// taken. Were the size read before the seals, a file of no bytes could be
// taken for a mebibyte, and reading it would raise SIGBUS; the race runs in a
// child, which must come back alive. Neither side waits for the other, so a
// busy machine makes the race rarer, never the test longer.
TEST(SealedBytes, AFileShrunkAndSealedAsItIsTakenIsNeverReadPastItsEnd) {
  EXPECT_TRUE(test::in_child([] {
    std::atomic<int> handed{-1};  // the sender's descriptor of the latest file, not yet taken
    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!done) {
        const int fd = handed.exchange(-1);
        if (fd < 0) continue;
        static_cast<void>(::ftruncate(fd, 0));
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_WRITE | F_SEAL_GROW);
        ::close(fd);
      }
    });
    bool sound = true;
    for (int tries = 0; tries < 20000 && sound; ++tries) {
      UniqueFd fd = memory_file(kSize);
      if (!fd) {
        sound = false;
        break;
      }
      if (const int missed = handed.exchange(::dup(fd.get())); missed >= 0) ::close(missed);
      auto adopted = SealedBytes::adopt(std::move(fd), kSize);
      if (!adopted) continue;
      auto mapped = adopted->map();
      sound = mapped && mapped->data[kSize - 1] == 0;
    }
    done = true;
    sender.join();
    if (const int missed = handed.exchange(-1); missed >= 0) ::close(missed);
    return sound;
  }));
}

}  // namespace
}  // namespace oz
