// The loopback server: one thread polls the listening socket, the
// connections whose request heads are still arriving and a wake-up
// descriptor; whole requests go to a bounded queue that the owner drains.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "support/fd_io.h"
#include "support/log.h"
#include "support/unique_fd.h"

namespace oz {

namespace {

using Clock = std::chrono::steady_clock;

// A connection whose request head is still arriving.
struct Reading {
  UniqueFd fd;
  std::string head;
  Clock::time_point deadline;
};

// A connection handed to the owner with its request.
struct Connection {
  UniqueFd fd;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string response_text(int status, const Headers& headers, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text.append(body);
  return text;
}

// Sends the answer and closes. With `linger`, says first that nothing more
// follows and reads what the peer still sends for a moment, so that closing
// does not reset the connection before the answer arrived.
void answer_and_close(UniqueFd fd, const std::string& text, std::chrono::milliseconds limit,
                      bool linger = false) {
  if (!send_all(fd.get(), text.data(), text.size(), Clock::now() + limit)) return;
  if (!linger) return;
  ::shutdown(fd.get(), SHUT_WR);
  char sink[512];
  const auto until = Clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    if (::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
}

// "METHOD SP target SP HTTP/1.x"; false when the line is not that.
bool parse_request_line(std::string_view line, LoopbackRequest& request) {
  auto first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return false;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  std::string_view target = line.substr(first + 1, second - first - 1);
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  request.method = std::string(line.substr(0, first));
  request.target = std::string(target);
  return true;
}

// Where the head ends (after its blank line), or npos while it goes on.
std::size_t head_end(const std::string& head) {
  auto crlf = head.find("\r\n\r\n");
  auto lf = head.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (crlf == std::string::npos) return lf + 2;
  if (lf == std::string::npos) return crlf + 4;
  return std::min(crlf + 4, lf + 2);
}

}  // namespace

struct LoopbackServer::State {
  Limits limits;
  UniqueFd listener;
  UniqueFd wake;  // an eventfd: readable once the server closes
  std::uint16_t port = 0;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<LoopbackRequest> queue;
  bool stopped = false;  // the thread ended: closed, or failed
  bool failed = false;

  // Queues a whole request; false when the queue is full.
  bool enqueue(LoopbackRequest request) {
    {
      std::lock_guard lock(mutex);
      if (queue.size() >= limits.max_queue) return false;
      queue.push_back(std::move(request));
    }
    arrived.notify_one();
    return true;
  }

  void finish(bool with_failure) {
    {
      std::lock_guard lock(mutex);
      stopped = true;
      failed = with_failure;
      queue.clear();
    }
    arrived.notify_all();
  }

  // Reads what arrived on one connection; true when it is done with (handed
  // over, answered or dropped) and leaves the list.
  bool on_readable(Reading& reading) {
    // One read a turn of the loop: poll tells again while more is waiting.
    char buffer[4096];
    ssize_t n = ::recv(reading.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;  // closed or failed before the head ended
    reading.head.append(buffer, static_cast<std::size_t>(n));
    auto end = head_end(reading.head);
    if (end == std::string::npos) {
      if (reading.head.size() > limits.max_head) {
        answer_and_close(std::move(reading.fd), response_text(431, {}, {}), limits.write_timeout);
        return true;
      }
      return false;
    }
    if (end > limits.max_head + 4) {
      answer_and_close(std::move(reading.fd), response_text(431, {}, {}), limits.write_timeout);
      return true;
    }
    std::string_view head(reading.head);
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LoopbackRequest request;
    if (!parse_request_line(line, request)) {
      answer_and_close(std::move(reading.fd), response_text(400, {}, {}), limits.write_timeout);
      return true;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = std::move(reading.fd);
    request.connection = connection;
    if (!enqueue(std::move(request))) {
      answer_and_close(std::move(connection->fd), response_text(503, {}, {}), limits.write_timeout);
    }
    return true;
  }

  void run() {
    std::list<Reading> reading;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake.get(), POLLIN, 0});
      const bool accepting = reading.size() < limits.max_connections;
      fds.push_back({accepting ? listener.get() : -1, POLLIN, 0});
      auto timeout = std::chrono::milliseconds(-1);
      const auto now = Clock::now();
      for (auto& r : reading) {
        fds.push_back({r.fd.get(), POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now);
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        if (timeout.count() < 0 || left < timeout) timeout = left;
      }
      int polled = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
      if (polled < 0) {
        if (errno == EINTR) continue;
        return finish(true);
      }
      if (fds[0].revents != 0) return finish(false);

      // Connections in the order they were polled; each done one leaves.
      std::size_t index = 2;
      const auto after = Clock::now();
      for (auto it = reading.begin(); it != reading.end(); ++index) {
        bool done = false;
        if (fds[index].revents != 0) done = on_readable(*it);
        if (!done && after >= it->deadline) done = true;  // too slow: dropped
        it = done ? reading.erase(it) : std::next(it);
      }

      if (accepting && fds[1].revents != 0) {
        for (;;) {
          int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;  // nothing more waits, or this one went away
          reading.push_back({UniqueFd(fd), {}, Clock::now() + limits.read_timeout});
          if (reading.size() >= limits.max_connections) break;
        }
      }
    }
  }
};

LoopbackServer::LoopbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopbackServer::~LoopbackServer() { close(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Limits limits) {
  auto state = std::make_shared<State>();
  state->limits = limits;
  state->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->listener) return unexpected(errno_error("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return unexpected(errno_error("bind"));
  if (::listen(state->listener.get(), static_cast<int>(limits.max_connections)) != 0)
    return unexpected(errno_error("listen"));
  socklen_t length = sizeof address;
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return unexpected(errno_error("getsockname"));
  state->port = ntohs(address.sin_port);
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return unexpected(errno_error("eventfd"));
  try {
    state->thread = std::thread([raw = state.get()] { raw->run(); });
  } catch (const std::system_error&) {
    fatal("the loopback server's thread could not be started");
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

Result<std::optional<LoopbackRequest>> LoopbackServer::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait_for(lock, wait, [&] { return !state_->queue.empty() || state_->stopped; });
  if (!state_->queue.empty()) {
    LoopbackRequest request = std::move(state_->queue.front());
    state_->queue.pop_front();
    return std::optional<LoopbackRequest>(std::move(request));
  }
  if (state_->stopped) {
    return unexpected(state_->failed ? "the loopback server failed" : "the loopback server closed");
  }
  return std::optional<LoopbackRequest>();
}

void LoopbackServer::respond(LoopbackRequest& request, int status, const Headers& headers,
                             std::string_view body) {
  auto connection = std::static_pointer_cast<Connection>(std::move(request.connection));
  if (!connection || !connection->fd) return;
  answer_and_close(std::move(connection->fd), response_text(status, headers, body),
                   state_->limits.write_timeout, true);
}

void LoopbackServer::close() {
  if (!state_->thread.joinable()) return;
  const std::uint64_t one = 1;
  static_cast<void>(write_all(state_->wake.get(), &one, sizeof one));
  state_->thread.join();
  state_->listener.reset();
  state_->finish(false);
}

}  // namespace oz
