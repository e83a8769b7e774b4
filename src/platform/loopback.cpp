// The loopback server: HTTP request heads read and answered by a message
// server; the requests the screen hands on wait in a bounded queue that the
// owner drains.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/message_server.h"
#include "platform/platform.h"

namespace oz {

namespace {

// A flood of connections must not crowd a browser's out of the queue before
// the server takes them (the system caps it at its own maximum).
constexpr int kBacklog = 4096;
// After an answer, what the client still sends is read for this long, so
// that closing does not reset the connection before the answer arrived.
constexpr std::chrono::milliseconds kLinger{100};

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

std::string response_text(int status, const Headers& headers = {}, std::string_view body = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text.append(body);
  return text;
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
std::size_t head_end(std::string_view head) {
  auto crlf = head.find("\r\n\r\n");
  auto lf = head.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (crlf == std::string_view::npos) return lf + 2;
  if (lf == std::string_view::npos) return crlf + 4;
  return std::min(crlf + 4, lf + 2);
}

}  // namespace

struct LoopbackServer::State {
  Limits limits;
  Screen screen;
  std::uint16_t port = 0;
  std::unique_ptr<MessageServer> server;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<LoopbackRequest> queue;
  bool closed = false;

  // Queues a request handed on; false when the queue is full.
  bool enqueue(LoopbackRequest request) {
    {
      std::lock_guard lock(mutex);
      if (queue.size() >= limits.max_queue) return false;
      queue.push_back(std::move(request));
    }
    arrived.notify_one();
    return true;
  }

  // On the server's thread, after each read of a connection.
  MessageServer::Step read(std::string_view received, MessageServer::Id id) {
    using Step = MessageServer::Step;
    auto end = head_end(received);
    if (end == std::string_view::npos) {
      return received.size() > limits.max_head ? Step::reply(response_text(431)) : Step::more();
    }
    if (end > limits.max_head + 4) return Step::reply(response_text(431));
    std::string_view line = received.substr(0, received.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LoopbackRequest request;
    if (!parse_request_line(line, request)) return Step::reply(response_text(400));
    if (screen) {
      if (auto answer = screen(request)) {
        return Step::reply(response_text(answer->status, answer->headers, answer->body));
      }
    }
    request.connection = id;
    if (!enqueue(std::move(request))) return Step::reply(response_text(503));
    return Step::hold();
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackServer::~LoopbackServer() { close(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Limits limits, Screen screen) {
  auto state = std::make_unique<State>();
  state->limits = limits;
  state->screen = std::move(screen);
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return unexpected(errno_error("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return unexpected(errno_error("bind"));
  if (::listen(listener.get(), kBacklog) != 0) return unexpected(errno_error("listen"));
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return unexpected(errno_error("getsockname"));
  state->port = ntohs(address.sin_port);

  MessageServer::Limits served;
  served.first_byte = limits.first_byte_timeout;
  served.message = limits.read_timeout;
  served.answer = limits.write_timeout;
  served.linger = kLinger;
  served.max_message = limits.max_head + 5;  // one byte past a head that may still end
  served.max_connections = limits.max_connections;
  auto server = MessageServer::start(
      std::move(listener), served,
      {{}, [raw = state.get()](std::string_view received, MessageServer::Id id) {
         return raw->read(received, id);
       }});
  OZ_RETURN_IF_FAILED(server);
  state->server = std::move(*server);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

Result<std::optional<LoopbackRequest>> LoopbackServer::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait_for(lock, wait, [&] { return !state_->queue.empty() || state_->closed; });
  if (state_->closed) return unexpected("the loopback server closed");
  if (state_->queue.empty()) return std::optional<LoopbackRequest>();
  LoopbackRequest request = std::move(state_->queue.front());
  state_->queue.pop_front();
  return std::optional<LoopbackRequest>(std::move(request));
}

void LoopbackServer::respond(LoopbackRequest& request, int status, const Headers& headers,
                             std::string_view body) {
  const auto connection = std::exchange(request.connection, 0);
  if (connection == 0) return;
  state_->server->answer(connection, response_text(status, headers, body));
}

void LoopbackServer::close() {
  state_->server->stop();
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->queue.clear();
  }
  state_->arrived.notify_all();
}

}  // namespace oz
