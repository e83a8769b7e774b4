// Any local process can reach the sign-in's listener, and its port is on the
// browser's command line. Whatever such a process keeps against the port, the
// browser's redirect is answered at once and decides the sign-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "auth/sign_in.h"
#include "fixture.h"
#include "support/unique_fd.h"

namespace oz::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port that is still being made.
UniqueFd connect_later(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return UniqueFd();
  }
  return fd;
}

// What a browser got for its request: the answer, read to its end, and the
// time from the request's last byte to that end.
struct Asked {
  std::string answer;  // "<timed out>" when it took longer than the limit
  std::chrono::milliseconds took{0};
};

// Sends `request` as a browser would, in one write, or, with a `gap`, in two
// pieces that far apart, and reads the answer to its end.
Asked ask(std::uint16_t port, const std::string& request, std::chrono::milliseconds gap,
          std::chrono::milliseconds limit) {
  const auto until = Clock::now() + gap + limit;
  UniqueFd fd = connect_later(port);
  std::vector<std::string> pieces{request};
  if (gap.count() > 0)
    pieces = {request.substr(0, request.size() / 2), request.substr(request.size() / 2)};
  std::size_t sent = 0;
  Clock::time_point last_sent;
  Asked asked;
  while (fd) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return {"<timed out>"};
    pollfd ready{fd.get(), static_cast<short>(sent < pieces.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    if (sent < pieces.size()) {
      if (sent > 0) std::this_thread::sleep_for(gap);
      const std::string& piece = pieces[sent++];
      if (::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(piece.size())) {
        return {"<not sent>"};
      }
      last_sent = Clock::now();
      continue;
    }
    char buffer[4096];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    asked.answer.append(buffer, static_cast<std::size_t>(n));
  }
  asked.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_sent);
  return asked;
}

// What a hostile process keeps against the port: `connections` at once, each
// sending `opening` once connected and, with `drip`, one more byte every
// 50 ms; with `reconnect`, each one the server closes is opened again.
struct Attack {
  const char* name;
  int connections;
  std::string opening;
  bool drip;
  bool reconnect;
};

const Attack kAttacks[] = {
    {"complete requests", 64, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, true},
    {"idle connections, reconnecting", 1000, "", false, true},
    {"slow drips", 40, "GET /oauth2redirect?state=", true, true},
    {"idle connections", 40, "", false, false},
};

class Flood {
 public:
  Flood(std::uint16_t port, const Attack& attack)
      : thread_([this, port, &attack] { run(port, attack); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }

 private:
  struct Peer {
    UniqueFd fd;
    bool sent = false;
  };

  void run(std::uint16_t port, const Attack& attack) {
    std::vector<Peer> peers(static_cast<std::size_t>(attack.connections));
    auto open = [&](Peer& peer) {
      peer.fd = connect_later(port);
      peer.sent = attack.opening.empty();
    };
    for (auto& peer : peers) open(peer);
    std::vector<pollfd> fds;
    auto next_drip = Clock::now() + 50ms;
    while (!stop_) {
      fds.clear();
      for (auto& peer : peers) {
        fds.push_back({peer.fd.get(), static_cast<short>(POLLIN | (peer.sent ? 0 : POLLOUT)), 0});
      }
      ::poll(fds.data(), fds.size(), 10);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        const short events = fds[i].revents;
        if (!peer.fd || (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
          char sink[512];
          ssize_t n = peer.fd ? ::recv(peer.fd.get(), sink, sizeof sink, MSG_DONTWAIT) : 0;
          if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
          peer.fd.reset();  // closed by the server
          if (attack.reconnect) open(peer);
        } else if ((events & POLLOUT) != 0 && !peer.sent) {
          peer.sent = true;
          ::send(peer.fd.get(), attack.opening.data(), attack.opening.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      if (attack.drip && Clock::now() >= next_drip) {
        next_drip += 50ms;
        for (auto& peer : peers) {
          if (peer.fd && peer.sent) ::send(peer.fd.get(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RedirectFlood : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // The attacks and the test's own ends of them need more descriptors than
    // a process is usually given.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kDescriptors && files.rlim_max >= kDescriptors) {
      files.rlim_cur = kDescriptors;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kDescriptors) GTEST_SKIP() << "the open-file limit cannot be raised";
    start();
  }
  static constexpr rlim_t kDescriptors = 4096;
};

// Each row: the attacks at once, and how far apart the two pieces of the real
// redirect come (none: one write).
TEST_F(RedirectFlood, TheRealRedirectIsAnsweredAtOnceAndDecides) {
  struct Row {
    std::vector<int> attacks;
    std::chrono::milliseconds gap;
  };
  const Row rows[] = {{{0}, 0ms}, {{1}, 0ms}, {{1}, 50ms},        {{1}, 300ms},
                      {{2}, 0ms}, {{3}, 0ms}, {{0, 1, 2, 3}, 0ms}};
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    std::string names;
    for (int attack : row.attacks) {
      names += std::string(names.empty() ? "" : " + ") + kAttacks[attack].name;
    }
    if (row.gap.count() > 0)
      names += ", in pieces " + std::to_string(row.gap.count()) + " ms apart";

    const std::string state = "state-" + std::to_string(r);
    auto listener = start_redirect_listener(state);
    ASSERT_TRUE(listener);
    std::atomic<bool> cancel{false};
    auto outcome = std::async(std::launch::async, [&] {
      return wait_for_redirect(a(), **listener, state, cancel, monotonic_now(a()) + kRedirectWait);
    });
    {
      std::vector<std::unique_ptr<Flood>> floods;
      for (int attack : row.attacks) {
        floods.push_back(std::make_unique<Flood>((*listener)->port(), kAttacks[attack]));
      }
      std::this_thread::sleep_for(500ms);  // the attack in full swing

      Asked asked = ask((*listener)->port(),
                        "GET /oauth2redirect?state=" + state + "&code=the-code HTTP/1.1\r\n\r\n",
                        row.gap, 5s);
      EXPECT_TRUE(asked.answer.starts_with("HTTP/1.1 200 OK\r\n")) << names << ": " << asked.answer;
      EXPECT_LT(asked.took, 2000ms) << names;
    }
    if (outcome.wait_for(2s) != std::future_status::ready) cancel = true;
    RedirectOutcome decided = outcome.get();
    EXPECT_EQ(decided.kind, RedirectOutcome::Kind::Code) << names;
    EXPECT_EQ(decided.code, "the-code") << names;
  }
}

}  // namespace
}  // namespace oz::test
