// The loopback server: a small HTTP/1.1 listener on 127.0.0.1 for redirects
// that a browser on this machine sends back (the same for every backend).
//
// Any local process can reach it, so one thread of its own does all the work
// with the sockets: it reads request heads, bounded in size and time, and
// answers each request at once, through the owner's `screen`, unless the
// screen hands it on. Requests handed on wait in a bounded queue until the
// owner takes and answers them. Each connection carries one request and is
// closed after its answer. A request body is never read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.h"

namespace oz {

struct LoopbackRequest {
  std::string method;
  std::string target;            // as the request line gives it, for example "/path?query"
  std::uint64_t connection = 0;  // answered by `LoopbackServer::respond`
};

struct LoopbackAnswer {
  int status = 200;
  Headers headers;
  std::string body;
};

class LoopbackServer {
 public:
  struct Limits {
    std::size_t max_head = 16 * 1024;  // request line and headers
    std::chrono::milliseconds first_byte_timeout{1000};
    std::chrono::milliseconds read_timeout{5000};  // the whole head
    std::chrono::milliseconds write_timeout{5000};
    // Open at once; a new one drops the oldest, answered ones first, then silent ones.
    std::size_t max_connections = 64;
    std::size_t max_queue = 16;  // requests handed on and not yet taken; more get 503
  };
  // Runs on the server's thread for every request: the answer to send at
  // once, or none to hand the request on. Without a screen all are handed on.
  using Screen = std::function<std::optional<LoopbackAnswer>(const LoopbackRequest&)>;

  // Listens on 127.0.0.1 with a port the system picks. Fails when the socket
  // cannot be bound or its address read; a thread that cannot be started
  // ends the process.
  static Result<std::unique_ptr<LoopbackServer>> start(Limits limits, Screen screen = {});
  static Result<std::unique_ptr<LoopbackServer>> start() { return start(Limits{}); }
  ~LoopbackServer();  // closes
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // The next request handed on, waiting at most `wait`; nullopt when none
  // came. Fails once the server is closed.
  Result<std::optional<LoopbackRequest>> receive(std::chrono::milliseconds wait);
  // Answers with a status, the headers in their order and the body, then
  // closes the connection. The server's thread sends it: this never waits.
  void respond(LoopbackRequest& request, int status, const Headers& headers, std::string_view body);
  // Stops accepting and closes the port; answers given are sent if they can
  // be without waiting, requests not yet answered are dropped.
  void close();

  struct State;

 private:
  explicit LoopbackServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace oz
