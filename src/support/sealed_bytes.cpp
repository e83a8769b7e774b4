/*
 * Builds sealed memory files from bytes, from open files or from a peer's descriptor, and maps
 * them read-only on demand. copy_of and read_file seal a file they created themselves. adopt
 * instead checks that the peer's file is already sealed against writing and shrinking and that its
 * size matches. A SealedBytes of size zero holds no file. Copies share one descriptor through a
 * shared_ptr, and map returns an owner that unmaps when released.
 */
#include "support/sealed_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include "support/fd_io.h"

namespace oz {

namespace {

// F_SEAL_SEAL also stops anyone from adding or removing seals later.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

Result<UniqueFd> new_memory_file() {
  // Sealing is refused unless the file is created with MFD_ALLOW_SEALING.
  UniqueFd fd(::memfd_create("ostrel-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return unexpected(errno_error("memfd_create"));
  return fd;
}

}  // namespace

SharedBytes SharedBytes::from(Bytes bytes) {
  // The vector lives on the heap under the owner, so data stays valid as long as any copy holds
  // it.
  auto owner = std::make_shared<Bytes>(std::move(bytes));
  SharedBytes shared;
  shared.data = owner->data();
  shared.size = owner->size();
  shared.owner = std::move(owner);
  return shared;
}

Result<SealedBytes> SealedBytes::seal(UniqueFd fd, std::uint64_t size) {
  if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return unexpected(errno_error("seal"));
  SealedBytes sealed;
  sealed.fd_ = std::make_shared<const UniqueFd>(std::move(fd));
  sealed.size_ = size;
  return sealed;
}

Result<SealedBytes> SealedBytes::copy_of(const void* data, std::size_t size) {
  if (size == 0) return SealedBytes();
  auto fd = new_memory_file();
  OZ_RETURN_IF_FAILED(fd);
  // Written through the file, not a mapping: the kernel fills its own pages
  // far faster than a process can fault fresh ones in.
  if (auto written = write_all(fd->get(), data, size); !written) {
    return unexpected(written.error());
  }
  return seal(std::move(*fd), size);
}

Result<SealedBytes> SealedBytes::read_file(int file, std::uint64_t size) {
  if (size == 0) return SealedBytes();
  auto fd = new_memory_file();
  OZ_RETURN_IF_FAILED(fd);
  off_t offset = 0;
  const int memory = fd->get();
  auto moved = transfer(
      file, static_cast<std::size_t>(size),
      [&](std::size_t done) { return ::sendfile(memory, file, &offset, size - done); }, true);
  OZ_RETURN_IF_FAILED(moved);
  if (*moved != size) return unexpected("the file ended early", EIO);
  return seal(std::move(*fd), size);
}

Result<SealedBytes> SealedBytes::adopt(UniqueFd fd, std::uint64_t size) {
  if (size == 0) return SealedBytes();
  if (!fd) return unexpected("no memory file", EBADF);
  // The seals first: until the file cannot shrink, a size read from it may
  // be gone by the time its bytes are read.
  int seals = ::fcntl(fd.get(), F_GET_SEALS);
  const int needed = F_SEAL_SHRINK | F_SEAL_WRITE;
  if (seals < 0 || (seals & needed) != needed) return unexpected("the memory file is not sealed");
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(errno_error("stat"));
  if (static_cast<std::uint64_t>(info.st_size) != size) {
    return unexpected("the memory file has another size");
  }
  SealedBytes sealed;
  sealed.fd_ = std::make_shared<const UniqueFd>(std::move(fd));
  sealed.size_ = size;
  return sealed;
}

Result<UniqueFd> SealedBytes::share() const {
  // No bytes share as an empty descriptor, not as an error.
  if (!fd_) return UniqueFd();
  UniqueFd copy(::fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return unexpected(errno_error("dup"));
  return copy;
}

Result<SharedBytes> SealedBytes::map() const {
  SharedBytes bytes;
  if (size_ == 0) return bytes;
  // MAP_POPULATE brings the pages in when mapping rather than on first read.
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_->get(), 0);
  if (mapped == MAP_FAILED) return unexpected(errno_error("mmap"));
  bytes.data = static_cast<const std::uint8_t*>(mapped);
  bytes.size = static_cast<std::size_t>(size_);
  // The deleter captures the length munmap needs.
  bytes.owner = std::shared_ptr<const void>(
      mapped, [size = size_](const void* data) { ::munmap(const_cast<void*>(data), size); });
  return bytes;
}

}  // namespace oz
