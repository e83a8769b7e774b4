#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "support/unique_fd.h"

namespace oz {
namespace {

using namespace std::chrono_literals;

// A client connection to 127.0.0.1:port; invalid when refused.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // On refusal the socket is dropped and an empty UniqueFd is returned, which tests read as false.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return UniqueFd();
  return fd;
}

void send_text(const UniqueFd& fd, std::string_view text) {
  // MSG_NOSIGNAL keeps a send to a connection the server already closed from raising SIGPIPE, and
  // a short send fails the test.
  ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes, or until `limit` passes.
std::string read_to_end(const UniqueFd& fd, std::chrono::milliseconds limit = 3s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The deadline covers the whole read, not each recv. Hitting it appends "<timed out>", so a
    // connection the server leaves open never compares equal to "".
    if (left.count() <= 0) return out + "<timed out>";
    pollfd ready{fd.get(), POLLIN, 0};
    // A poll that times out or is interrupted loops back to recheck the deadline.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // A recv of 0 is the server's close, and an error also ends the read, returning what has
    // arrived so far.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

LoopbackRequest take(LoopbackServer& server) {
  // Makes 50 waits of 100 ms, about 5 s in all. An error from receive fails the test and stops the
  // loop, while an empty result only means nothing has arrived yet.
  for (int i = 0; i < 50; ++i) {
    auto received = server.receive(100ms);
    if (!received) ADD_FAILURE() << received.error().text;
    if (!received) break;
    if (*received) return std::move(**received);
  }
  ADD_FAILURE() << "no request arrived";
  // An empty request is returned after the failure, so the caller's checks fail instead of
  // crashing.
  return {};
}

TEST(Loopback, ARequestIsTakenAnsweredAndItsConnectionClosed) {
  auto server = LoopbackServer::start();
  ASSERT_TRUE(server);
  auto& s = **server;
  ASSERT_NE(s.port(), 0);

  auto client = connect_to(s.port());
  ASSERT_TRUE(client);
  // The target comes back exactly as sent, still percent-encoded as "a%20b".
  send_text(client, "GET /oauth2redirect?state=a%20b&code=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  LoopbackRequest request = take(s);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/oauth2redirect?state=a%20b&code=x");

  s.respond(request, 200, {{"Content-Type", "text/plain"}, {"X-Second", "2"}}, "done");
  // respond writes the given headers in order, then adds Content-Length and Connection: close. It
  // then closes the connection, which is what lets read_to_end return.
  EXPECT_EQ(read_to_end(client),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Second: 2\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\ndone");

  // Nothing is waiting now: a short wait comes back empty.
  auto none = s.receive(10ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Loopback, HeadsThatAreTooLargeOrNotHttpAreRefusedByTheServer) {
  LoopbackServer::Limits limits;
  limits.max_head = 1024;
  auto server = LoopbackServer::start(limits);
  ASSERT_TRUE(server);
  // With max_head at 1024, a 2000-byte request line or an endless header gets 431. A line without
  // an HTTP/1.x protocol, or with a doubled space, gets 400.
  struct Case {
    std::string sent;
    std::string status_line;
  } cases[] = {
      {"GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'b'), "HTTP/1.1 431 "},
      {"HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / SPDY/3\r\n\r\n", "HTTP/1.1 400 "},
      {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    auto client = connect_to((*server)->port());
    send_text(client, c.sent);
    EXPECT_TRUE(read_to_end(client).starts_with(c.status_line)) << c.sent.substr(0, 40);
  }
  auto none = (*server)->receive(50ms);
  ASSERT_TRUE(none);
  // Refused heads are answered by the server itself and never reach the queue.
  EXPECT_FALSE(*none) << "a refused request reached the queue";
}

TEST(Loopback, ASlowClientIsDroppedAndHoldsUpNoOther) {
  LoopbackServer::Limits limits;
  limits.read_timeout = 300ms;
  auto server = LoopbackServer::start(limits);
  ASSERT_TRUE(server);
  auto slow = connect_to((*server)->port());
  // The slow client sends part of a request line and stops. The quick one, on another connection,
  // must still be queued and answered while the slow one waits out its 300 ms read timeout.
  send_text(slow, "GET /slow HTT");

  auto quick = connect_to((*server)->port());
  // Bare "\n" line ends and HTTP/1.0 are accepted, and the answer still uses HTTP/1.1.
  send_text(quick, "GET /quick HTTP/1.0\n\n");
  LoopbackRequest request = take(**server);
  EXPECT_EQ(request.target, "/quick");
  (*server)->respond(request, 404, {}, {});
  EXPECT_TRUE(read_to_end(quick).starts_with("HTTP/1.1 404 Not Found\r\n"));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(slow), "");  // closed without an answer
  // The slow connection is dropped within 2 s, which the 300 ms read timeout allows.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST(Loopback, AFullQueueAnswers503) {
  LoopbackServer::Limits limits;
  limits.max_queue = 2;
  auto server = LoopbackServer::start(limits);
  ASSERT_TRUE(server);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect_to((*server)->port()));
    send_text(clients.back(), "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    if (i < 2) std::this_thread::sleep_for(50ms);  // queued in order
  }
  // With max_queue at 2, the third request is answered 503 straight away, while the first two stay
  // queued and are taken in arrival order.
  EXPECT_TRUE(read_to_end(clients[2]).starts_with("HTTP/1.1 503 "));
  EXPECT_EQ(take(**server).target, "/0");
  EXPECT_EQ(take(**server).target, "/1");
}

TEST(Loopback, TheScreenAnswersOnTheServersThreadAndHandsOnTheRest) {
  // /favicon.ico gets the screen's 404 with "X-By: screen" straight from the server's thread. Only
  // /mine, for which the screen returns nothing, is queued for the owner.
  auto server = LoopbackServer::start({}, [](const LoopbackRequest& request) {
    if (request.target == "/mine") return std::optional<LoopbackAnswer>();
    return std::optional<LoopbackAnswer>(LoopbackAnswer{404, {{"X-By", "screen"}}, "no"});
  });
  ASSERT_TRUE(server);
  auto other = connect_to((*server)->port());
  send_text(other, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_to_end(other),
            "HTTP/1.1 404 Not Found\r\nX-By: screen\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nno");

  auto mine = connect_to((*server)->port());
  send_text(mine, "GET /mine HTTP/1.1\r\n\r\n");
  LoopbackRequest request = take(**server);
  EXPECT_EQ(request.target, "/mine");
  (*server)->respond(request, 200, {}, "yes");
  EXPECT_TRUE(read_to_end(mine).ends_with("\r\n\r\nyes"));
  auto none = (*server)->receive(10ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "a request the screen answered reached the queue";
}

// The owner's thread only hands its answer over: a client that reads nothing
// holds up the server's thread and the owner no more than one that reads.
TEST(Loopback, AnsweringNeverWaitsForTheClient) {
  LoopbackServer::Limits limits;
  limits.write_timeout = 30s;
  auto server = LoopbackServer::start(limits);
  ASSERT_TRUE(server);
  auto client = connect_to((*server)->port());
  int small = 4096;
  // A 4096-byte receive buffer and a client that never reads keep most of the 8 MiB body unsent.
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  send_text(client, "GET /a HTTP/1.1\r\n\r\n");
  LoopbackRequest request = take(**server);

  const std::string body(8 << 20, 'x');  // more than the sockets hold: never all sent
  const auto began = std::chrono::steady_clock::now();
  (*server)->respond(request, 200, {}, body);
  // respond returns within 3 s even though the body cannot be delivered and the write timeout is
  // 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

  auto quick = connect_to((*server)->port());
  send_text(quick, "GET /b HTTP/1.1\r\n\r\n");
  // The server's thread still takes a new request while that write is stuck.
  EXPECT_EQ(take(**server).target, "/b");
}

// A server that keeps at most `max_connections` open, with `first_byte` for
// the first byte of a request and ten seconds for the whole head.
Result<std::unique_ptr<LoopbackServer>> crowded_server(std::chrono::milliseconds first_byte,
                                                       std::size_t max_connections) {
  LoopbackServer::Limits limits;
  limits.first_byte_timeout = first_byte;
  limits.read_timeout = 10s;
  limits.max_connections = max_connections;
  return LoopbackServer::start(limits);
}

// Whether the server has neither closed `fd` nor sent anything on it.
bool still_open(const UniqueFd& fd) {
  pollfd ready{fd.get(), POLLIN, 0};
  // A poll with zero timeout returns 0 only when neither data nor a hang-up is pending, so a
  // closed connection does not count as open.
  return ::poll(&ready, 1, 0) == 0;
}

// Connections that send nothing get a short deadline, and a new connection
// drops the oldest when too many are open; one that began its request keeps
// the deadline for its whole head.
TEST(Loopback, SilentAndSurplusConnectionsGoFirst) {
  auto server = crowded_server(200ms, 4);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();

  auto began = connect_to(port);
  send_text(began, "GET /slow");
  auto silent = connect_to(port);
  // silent sends nothing and is closed at its 200 ms first-byte deadline. began, which sent part
  // of its request line, keeps the 10 s read timeout and stays open.
  EXPECT_EQ(read_to_end(silent, 2s), "");  // dropped at its first-byte deadline
  EXPECT_TRUE(still_open(began));

  std::vector<UniqueFd> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(connect_to(port));
    send_text(others.back(), "GET /other");
  }
  std::this_thread::sleep_for(50ms);
  // began and the three others fill the four places, so newest is the fifth. began, the oldest, is
  // dropped even though it had begun its request, and the others stay open.
  auto newest = connect_to(port);
  send_text(newest, "GET /newest HTTP/1.1\r\n\r\n");
  EXPECT_EQ(take(**server).target, "/newest");
  EXPECT_EQ(read_to_end(began, 1s), "") << "the oldest was not dropped";
  for (const auto& other : others) EXPECT_TRUE(still_open(other));
}

// When too many are open, a connection that has sent nothing goes before one
// that began its request, however much older that one is.
TEST(Loopback, ASilentConnectionGoesBeforeOneThatBeganItsRequest) {
  auto server = crowded_server(10s, 3);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();

  auto began = connect_to(port);
  send_text(began, "GET /oauth2redirect?state=");
  std::this_thread::sleep_for(100ms);  // its first bytes are read
  auto silent = connect_to(port);
  auto other = connect_to(port);
  send_text(other, "GET /other");
  std::this_thread::sleep_for(100ms);
  // began, silent and other fill the three places, so newest is the fourth. silent is dropped
  // rather than the older began, because began has already sent bytes.
  auto newest = connect_to(port);
  send_text(newest, "GET /newest HTTP/1.1\r\n\r\n");
  EXPECT_EQ(take(**server).target, "/newest");
  EXPECT_EQ(read_to_end(silent, 1s), "") << "the silent one was not dropped";
  EXPECT_TRUE(still_open(began));
  EXPECT_TRUE(still_open(other));

  send_text(began, "s HTTP/1.1\r\n\r\n");
  // began's head, joined from both sends, is queued whole after the drop.
  EXPECT_EQ(take(**server).target, "/oauth2redirect?state=s");
}

TEST(Loopback, ClosingClosesThePortAndDropsWhatWaits) {
  auto server = LoopbackServer::start();
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  auto waiting = connect_to(port);
  send_text(waiting, "GET /late HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(50ms);

  (*server)->close();
  EXPECT_EQ(read_to_end(waiting), "");
  EXPECT_FALSE(connect_to(port)) << "the port still accepts";
  EXPECT_FALSE((*server)->receive(10ms));
}

}  // namespace
}  // namespace oz
