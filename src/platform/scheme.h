// Private scheme
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/commands.h"
#include "support/unique_fd.h"

namespace oz {

struct SchemeRequest {
  std::string method;
  std::string url;
  Headers headers;
};

// Bytes of an open file, read while they are sent: `length` bytes from `offset`.
struct FileBody {
  std::shared_ptr<UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Reads the next bytes of the body (at most `count`) and moves past them;
// 0 once all are read. A file that ends before the body does is an error:
// no bytes are ever made up.
Result<std::size_t> read_file_body(FileBody& body, void* out, std::size_t count);

struct SchemeResponse {
  int status = 200;
  Headers headers;
  Bytes body;                    // a small answer held whole
  std::optional<FileBody> file;  // or a file's bytes, read as they are sent
};

// Answers one scheme request exactly once.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(App&, const SchemeRequest&, SchemeResponder)>;

}  // namespace oz
