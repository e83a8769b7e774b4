// Bytes held outside any one buffer of the process, the way large bytes move
// between the shell and its pages.
//
// SealedBytes: a sealed memory file. Once made it can neither change nor
// change size, so another process may map it and no mapping of it ever faults
// or changes under its reader. Copies share the one file.
//
// SharedBytes: read-only bytes in memory with an owner that keeps them alive
// (a vector, a mapping).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/result.h"
#include "support/unique_fd.h"

namespace oz {

using Bytes = std::vector<std::uint8_t>;

struct SharedBytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<const void> owner;

  static SharedBytes from(Bytes bytes);
};

class SealedBytes {
 public:
  SealedBytes() = default;  // no bytes

  static Result<SealedBytes> copy_of(const void* data, std::size_t size);
  // The first `size` bytes of an open file, moved by the kernel from the file
  // into a new memory file without passing through this process's memory. A
  // file that ends before `size` bytes is an error.
  static Result<SealedBytes> read_file(int fd, std::uint64_t size);
  // A memory file from a peer: it must be sealed against writing and resizing
  // and hold exactly `size` bytes.
  static Result<SealedBytes> adopt(UniqueFd fd, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  // The memory file, or -1 for no bytes; it stays owned here.
  int fd() const { return fd_ ? fd_->get() : -1; }
  // A descriptor of its own for the same bytes, to hand to another process.
  Result<UniqueFd> share() const;
  // The bytes mapped read-only, for as long as the returned owner lives.
  Result<SharedBytes> map() const;

 private:
  static Result<SealedBytes> seal(UniqueFd fd, std::uint64_t size);

  std::shared_ptr<const UniqueFd> fd_;
  std::uint64_t size_ = 0;
};

}  // namespace oz
