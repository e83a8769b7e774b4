/*
 * Makes this process the one running instance of the application, or hands its launch message to
 * the instance already running, through a Unix socket in a folder private to the user.
 * `claim_instance` takes a file lock so that launches decide one at a time. It then tries to
 * connect and send the encoded launch, and waits for a one-byte acknowledgement. When nothing
 * listens, it binds the socket and leaves a `MessageServer` running for the rest of the process.
 * That server admits only peers of the same user and passes each whole launch message to
 * `on_launch`.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/message_server.h"
#include "platform/platform.h"
#include "support/fd_io.h"
#include "support/unique_fd.h"

namespace oz {

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kAck = 'k';
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr int kBacklog = 128;

// SO_PEERCRED gives the uid of the process at the other end. A failed query counts as another
// user. The client uses this to check the running instance, and the server uses it as its `admit`
// handler.
bool peer_is_this_user(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `sun_path` must also hold the terminating NUL, so a path exactly as long as the array is
  // refused; the memcpy copies that NUL.
  if (path.native().size() >= sizeof address.sun_path) {
    return unexpected("the socket path is too long");
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// Takes the start-up lock, trying until the deadline.
Result<UniqueFd> lock_launches(const std::filesystem::path& path, Deadline deadline) {
  // O_NOFOLLOW refuses a symbolic link at the lock's path. The flock lock lasts as long as the
  // returned descriptor stays open.
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return unexpected(errno_error(path.string() + " cannot be opened"));
  // A non-blocking attempt is retried every 20 ms, so the wait never passes the deadline.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return unexpected(errno_error(path.string() + " cannot be locked"));
    }
    if (Clock::now() >= deadline) return unexpected("another launch holds the start-up lock");
    std::this_thread::sleep_for(kRetryPause);
  }
  return lock;
}

enum class HandOver { done, no_instance };

// Connects without waiting past the deadline: a full backlog is tried again.
Result<UniqueFd> connect_by(const sockaddr_un& address, Deadline deadline) {
  for (;;) {
    // EAGAIN from a non-blocking connect on a Unix socket means the listener's backlog is full;
    // each attempt uses a fresh socket.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return unexpected(errno_error("no socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return fd;
    }
    if (errno != EAGAIN && errno != EINTR) return unexpected(errno_error("connect"));
    if (Clock::now() >= deadline) return unexpected("the running instance accepts no connection");
    std::this_thread::sleep_for(kRetryPause);
  }
}

Result<HandOver> hand_over(const sockaddr_un& address, const std::string& message,
                           Deadline deadline) {
  auto fd = connect_by(address, deadline);
  if (!fd) {
    int code = fd.error().code;
    // ENOENT means no socket file exists, and ECONNREFUSED means a file is left with nothing
    // listening. Both mean no instance runs, so the caller may become the first.
    if (code == ECONNREFUSED || code == ENOENT) return HandOver::no_instance;
    return unexpected(fd.error());
  }
  if (!peer_is_this_user(fd->get())) {
    return unexpected("the running instance belongs to another user");
  }
  char ack = 0;
  auto sent = send_all(fd->get(), message.data(), message.size(), deadline);
  // The acknowledgement is awaited only after the whole message is sent, and both steps share one
  // deadline.
  if (sent) sent = recv_exact(fd->get(), &ack, 1, deadline);
  if (!sent)
    return unexpected("the running instance did not take the launch: " + sent.error().message());
  if (ack != kAck) return unexpected("the running instance did not take the launch");
  return HandOver::done;
}

// What a launch's connection sent so far: more to come, or its whole message
// taken and acknowledged. Anything else closes it without an answer.
MessageServer::Step read_launch(std::string_view received,
                                const std::function<void(LaunchMessage)>& on_launch) {
  using Step = MessageServer::Step;
  if (received.size() < 4) return Step::more();
  // With an announced length of 10, `whole` is 14. Nine bytes received ask for more, and 14 are
  // decoded. A 15th byte closes the connection, as does any announced length above the largest
  // message.
  const std::size_t whole = 4 + std::size_t{announced_length(received)};
  if (whole > 4 + std::size_t{kLargestLaunchMessage} || received.size() > whole) {
    return Step::close();
  }
  if (received.size() < whole) return Step::more();
  auto launch = decode_launch_fields(received.substr(4));
  if (!launch) return Step::close();
  on_launch(std::move(*launch));
  return Step::reply(std::string(1, kAck));
}

// Listens at `address`, replacing a stale socket.
Result<UniqueFd> listen_at(const sockaddr_un& address) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return unexpected(errno_error("the instance socket cannot be made"));
  ::unlink(address.sun_path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return unexpected(errno_error("the instance socket cannot be opened"));
  }
  return fd;
}

}  // namespace

Result<std::filesystem::path> rendezvous_folder(const std::string& identifier) {
  // The identifier must be a single folder name. An empty one, one with '/', or one starting with
  // '.' (so never "." or "..") is refused.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier[0] == '.') {
    return unexpected("the application identifier cannot name a folder");
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir =
      runtime != nullptr && runtime[0] == '/'
          ? std::filesystem::path(runtime) / identifier
          : std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(errno_error(dir.string() + " cannot be created"));
  }
  struct stat info {};
  // lstat is used so that a symbolic link at the folder's path fails S_ISDIR. A folder that
  // already existed must also be owned by this user and carry no group or other permission bits.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0) {
    return unexpected(dir.string() + " is not a folder private to this user");
  }
  return dir;
}

Result<InstanceRole> claim_instance(const std::filesystem::path& folder,
                                    const LaunchMessage& launch,
                                    std::function<void(LaunchMessage)> on_launch,
                                    const InstanceLimits& limits) {
  auto address = socket_address(folder / "instance.sock");
  OZ_RETURN_IF_FAILED(address);
  // One deadline covers both taking the lock and handing over.
  const Deadline deadline = Clock::now() + limits.launch_deadline;
  const std::string message = encode_launch(launch);

  auto lock = lock_launches(folder / "instance.lock", deadline);
  if (!lock) {
    // A launch that stalls while holding the lock must not hold up this one:
    // a running instance is still reached without it.
    auto handed = hand_over(*address, message, Clock::now() + limits.launch_deadline);
    if (handed && *handed == HandOver::done) return InstanceRole::handed_over;
    return unexpected(lock.error());
  }
  // The lock is held here, so an instance that answers wrongly is reported as an error rather than
  // started beside.
  auto handed = hand_over(*address, message, deadline);
  if (!handed) return unexpected("another instance is running, but " + handed.error().message());
  if (*handed == HandOver::done) return InstanceRole::handed_over;

  auto listener = listen_at(*address);
  OZ_RETURN_IF_FAILED(listener);
  // Later launches may look once the socket listens; the lock goes with this scope.
  MessageServer::Limits served;
  // The first byte can never be allowed longer than the whole message.
  served.first_byte = std::min(limits.first_byte_deadline, limits.message_deadline);
  served.message = limits.message_deadline;
  served.answer = limits.message_deadline;
  // The byte limit is the four-byte prefix plus the largest launch message, so `read_launch` can
  // see any valid message whole.
  served.max_message = 4 + std::size_t{kLargestLaunchMessage};
  served.max_connections = limits.max_connections;
  auto server = MessageServer::start(
      std::move(*listener), served,
      {peer_is_this_user, [on_launch = std::move(on_launch)](std::string_view received,
                                                             MessageServer::Id) {
         return read_launch(received, on_launch);
       }});
  OZ_RETURN_IF_FAILED(server);
  // It serves for the life of the process.
  static_cast<void>(server->release());
  return InstanceRole::first;
}

}  // namespace oz
