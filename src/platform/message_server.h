// A poll server for connections that each carry one small message and get at
// most one answer. One thread accepts, reads every connection as its bytes
// come, sends the answers and closes, so that no connection can hold up
// another: each has a short deadline for its first byte and one for its whole
// message, at most `max_connections` are open at once (a new one drops the
// oldest, answered ones first, then silent ones), a whole message is served
// as soon as it is read, and nothing is ever sent or read with a blocking call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/unique_fd.h"

namespace oz {

class MessageServer {
 public:
  struct Limits {
    std::chrono::milliseconds first_byte{1000};  // from accept to the first byte
    std::chrono::milliseconds message{5000};     // from accept to the whole message
    std::chrono::milliseconds answer{5000};      // to send an answer
    std::chrono::milliseconds linger{0};  // after an answer: what still comes is read and dropped
    std::size_t max_message = 16 * 1024;  // bytes read from one connection at most
    std::size_t max_connections = 64;     // open at once, held ones aside
  };

  using Id = std::uint64_t;

  // What becomes of a connection after its latest bytes.
  struct Step {
    enum class Kind { more, answer, close, hold };
    Kind kind = Kind::more;
    std::string answer;  // Kind::answer: sent, then the connection closes

    static Step more() { return {}; }
    static Step close() { return {Kind::close, {}}; }
    static Step hold() { return {Kind::hold, {}}; }
    static Step reply(std::string text) { return {Kind::answer, std::move(text)}; }
  };

  struct Handlers {
    // Whether a connection just accepted is served; none serves every one.
    std::function<bool(int fd)> admit;
    // Called on the server's thread with everything the connection sent so
    // far. `hold` keeps it, without deadline, for `answer` to answer later.
    std::function<Step(std::string_view received, Id id)> read;
  };

  // Serves `listener` (listening, non-blocking) on a thread of its own.
  // Fails when its wake-up descriptor cannot be made; a thread that cannot be
  // started ends the process.
  static Result<std::unique_ptr<MessageServer>> start(UniqueFd listener, Limits limits,
                                                      Handlers handlers);
  ~MessageServer();  // stops
  MessageServer(const MessageServer&) = delete;
  MessageServer& operator=(const MessageServer&) = delete;

  // Answers a held connection; the server's thread sends the text and closes.
  // Never waits. An id that is not held (any more) is ignored.
  void answer(Id id, std::string text);
  // Sends the answers given so far without waiting for them, then closes the
  // listener and every connection. Waits for the server's thread to end.
  void stop();

  struct State;

 private:
  explicit MessageServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace oz
