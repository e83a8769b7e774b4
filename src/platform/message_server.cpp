#include "platform/message_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/log.h"

namespace oz {

namespace {

using Clock = std::chrono::steady_clock;
// How long the listener rests when no descriptor is left for a new connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(20);
constexpr std::size_t kReadPiece = 64 * 1024;

enum class Phase { reading, writing, lingering };

// One connection; closed (its descriptor reset) once done with.
struct Connection {
  UniqueFd fd;
  MessageServer::Id id = 0;
  Phase phase = Phase::reading;
  Clock::time_point accepted;
  Clock::time_point deadline;  // of the current phase
  std::string data;            // reading: what came; writing: the answer
  std::size_t sent = 0;
};

}  // namespace

struct MessageServer::State {
  Limits limits;
  Handlers handlers;
  UniqueFd listener;
  UniqueFd wake;  // an eventfd: answers were given, or the server stops
  std::thread thread;

  std::mutex mutex;
  std::vector<std::pair<Id, std::string>> given;  // answers not yet taken by the thread
  bool stopping = false;

  // The server's thread only.
  std::list<Connection> open;     // in the order they were accepted
  std::map<Id, Connection> held;  // whole messages the owner answers
  Id next_id = 1;
  Clock::time_point accept_paused_until{};
  std::vector<char> buffer = std::vector<char>(kReadPiece);

  void reading_deadline(Connection& c) const {
    c.deadline = c.accepted + limits.message;
    if (c.data.empty()) c.deadline = std::min(c.deadline, c.accepted + limits.first_byte);
  }

  void write_some(Connection& c) {
    while (c.sent < c.data.size()) {
      ssize_t n = ::send(c.fd.get(), c.data.data() + c.sent, c.data.size() - c.sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // POLLOUT tells when
      if (n <= 0) return c.fd.reset();
      c.sent += static_cast<std::size_t>(n);
    }
    if (limits.linger.count() <= 0) return c.fd.reset();
    // Closing with unread bytes would reset the connection, and the peer
    // could lose the answer: read on for a moment.
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::lingering;
    c.data = {};
    c.deadline = Clock::now() + limits.linger;
  }

  void begin_answer(Connection& c, std::string text) {
    c.phase = Phase::writing;
    c.data = std::move(text);
    c.sent = 0;
    c.deadline = Clock::now() + limits.answer;
    write_some(c);
  }

  void drain(Connection& c) {
    ssize_t n = ::recv(c.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) c.fd.reset();
  }

  // One read, then the owner's word on what came.
  void read_some(Connection& c) {
    std::size_t room = std::min(buffer.size(), limits.max_message - c.data.size());
    ssize_t n = ::recv(c.fd.get(), buffer.data(), room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return c.fd.reset();  // closed or failed before the message ended
    c.data.append(buffer.data(), static_cast<std::size_t>(n));
    Step step = handlers.read(c.data, c.id);
    switch (step.kind) {
      case Step::Kind::more:
        if (c.data.size() >= limits.max_message) return c.fd.reset();
        return reading_deadline(c);
      case Step::Kind::close:
        return c.fd.reset();
      case Step::Kind::answer:
        return begin_answer(c, std::move(step.answer));
      case Step::Kind::hold:
        c.data = {};
        held.emplace(c.id, std::move(c));  // leaves `c` without a descriptor
        return;
    }
  }

  void serve(Connection& c) {
    switch (c.phase) {
      case Phase::reading:
        return read_some(c);
      case Phase::writing:
        return write_some(c);
      case Phase::lingering:
        return drain(c);
    }
  }

  // Makes room for one more: the oldest connection that is past its reading
  // goes first, else the oldest that has sent nothing, else the oldest of
  // all, so that a flood of silent connections cannot drop a message that
  // has begun to arrive.
  void make_room() {
    while (open.size() >= limits.max_connections && !open.empty()) {
      auto oldest = std::find_if(open.begin(), open.end(),
                                 [](const Connection& c) { return c.phase != Phase::reading; });
      if (oldest == open.end()) {
        oldest = std::find_if(open.begin(), open.end(),
                              [](const Connection& c) { return c.data.empty(); });
      }
      open.erase(oldest == open.end() ? open.begin() : oldest);
    }
  }

  // Accepts what waits, at most `max_connections` a turn so that none taken
  // in this turn drops another taken in it that has sent something, and
  // reads each one at once: a client that sent its message with its
  // connection is served right here.
  void accept_some() {
    for (std::size_t taken = 0; taken < limits.max_connections; ++taken) {
      UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused_until = Clock::now() + kAcceptPause;
        }
        if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
        return;  // nothing more waits, or out of descriptors for now
      }
      if (handlers.admit && !handlers.admit(fd.get())) continue;
      make_room();
      Connection& c = open.emplace_back();
      c.fd = std::move(fd);
      c.id = next_id++;
      c.accepted = Clock::now();
      reading_deadline(c);
      read_some(c);
      if (!c.fd) open.pop_back();
    }
  }

  // Takes the answers the owner gave; true when the server is to stop.
  bool take_given() {
    std::uint64_t count = 0;
    static_cast<void>(::read(wake.get(), &count, sizeof count));
    std::vector<std::pair<Id, std::string>> answers;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      answers.swap(given);
      stop = stopping;
    }
    for (auto& [id, text] : answers) {
      auto found = held.find(id);
      if (found == held.end()) continue;
      Connection& c = open.emplace_back(std::move(found->second));
      held.erase(found);
      begin_answer(c, std::move(text));
      if (!c.fd) open.pop_back();
    }
    return stop;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    for (;;) {
      auto now = Clock::now();
      const bool accepting = now >= accept_paused_until;
      auto next = accepting ? Clock::time_point::max() : accept_paused_until;
      fds.assign({{wake.get(), POLLIN, 0}, {accepting ? listener.get() : -1, POLLIN, 0}});
      polled.clear();
      for (auto& c : open) {
        fds.push_back(
            {c.fd.get(), static_cast<short>(c.phase == Phase::writing ? POLLOUT : POLLIN), 0});
        polled.push_back(&c);
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      if (fds[0].revents != 0 && take_given()) return;

      // Whole messages are served before anything new is taken.
      now = Clock::now();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        Connection& c = *polled[i];
        if (fds[i + 2].revents != 0 && c.fd) serve(c);
        if (c.fd && now >= c.deadline) c.fd.reset();  // too slow: dropped
      }
      open.remove_if([](const Connection& c) { return !c.fd; });

      if (accepting && fds[1].revents != 0) accept_some();
    }
  }
};

MessageServer::MessageServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

MessageServer::~MessageServer() { stop(); }

Result<std::unique_ptr<MessageServer>> MessageServer::start(UniqueFd listener, Limits limits,
                                                            Handlers handlers) {
  auto state = std::make_unique<State>();
  state->limits = limits;
  state->handlers = std::move(handlers);
  state->listener = std::move(listener);
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return unexpected(errno_error("eventfd"));
  try {
    state->thread = std::thread([raw = state.get()] {
      pthread_setname_np(pthread_self(), "oz-server");
      raw->run();
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return std::unique_ptr<MessageServer>(new MessageServer(std::move(state)));
}

void MessageServer::answer(Id id, std::string text) {
  {
    std::lock_guard lock(state_->mutex);
    state_->given.emplace_back(id, std::move(text));
  }
  const std::uint64_t one = 1;
  static_cast<void>(::write(state_->wake.get(), &one, sizeof one));
}

void MessageServer::stop() {
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  const std::uint64_t one = 1;
  static_cast<void>(::write(state_->wake.get(), &one, sizeof one));
  state_->thread.join();
  state_->open.clear();
  state_->held.clear();
  state_->listener.reset();
}

}  // namespace oz
