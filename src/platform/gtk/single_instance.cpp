// The single-instance guard, without a session bus. The first launch listens
// on a Unix socket in a folder private to the user ($XDG_RUNTIME_DIR/<id>/, or
// /tmp/<id>-<uid>/); a later launch connects, hands over its argument list and
// working directory, waits for the acknowledgement and ends with exit code 0.
// A lock file serializes launches; both sides check the peer's user id.
//
// The message: a 4-byte big-endian length, then fields, each a 4-byte
// big-endian length and its bytes: the working directory, then the arguments.
// Fields are bytes, not text, so no file name is changed on the way.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/fd_io.h"
#include "support/log.h"
#include "platform/gtk/app.h"

namespace oz {

namespace {

// The largest fields length serve_one accepts: 8u << 20 is 8 388 608 bytes, so a larger announced
// length ends the connection before any buffer is allocated.
constexpr std::uint32_t kLargestMessage = 8u << 20;
// The single byte the running instance sends once it has decoded a message; hand_over counts any
// other byte, or none, as failure.
constexpr char kAck = 'k';

// On failure returns nullopt with the reason in `why`. An empty identifier, one with a slash, or
// one starting with a dot (such as "..") could name a folder outside the parent.
std::optional<std::filesystem::path> rendezvous_dir(const std::string& identifier,
                                                    std::string& why) {
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier[0] == '.') {
    why = "the application identifier cannot name a folder";
    return std::nullopt;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is used only when it is absolute; otherwise the uid suffix, as in "app-1000",
  // keeps users who share /tmp apart.
  std::filesystem::path dir =
      runtime != nullptr && runtime[0] == '/'
          ? std::filesystem::path(runtime) / identifier
          : std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(getuid()));
  // EEXIST is accepted because an earlier launch may have made the folder; the lstat check below
  // decides whether it may be used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = dir.string() + " cannot be created: " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info;
  // lstat, not stat, so a symlink in the folder's place fails S_ISDIR; mode 0700 passes, while
  // 0750 fails on the group bits.
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0) {
    why = dir.string() + " is not a folder private to this user";
    return std::nullopt;
  }
  return dir;
}

bool write_all(int fd, const std::string& bytes) {
  return send_all(fd, bytes.data(), bytes.size()).has_value();
}

bool read_all(int fd, char* out, std::size_t size) { return recv_exact(fd, out, size).has_value(); }

// Big-endian: 0x00000102 appends bytes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

std::uint32_t get_u32(const char* in) {
  std::uint32_t value = 0;
  // The unsigned char cast keeps bytes above 0x7f from sign-extending; the caller must supply four
  // readable bytes.
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(in[i]);
  return value;
}

// Example: cwd "/h" and argument "x" give fields 00 00 00 02 '/' 'h' 00 00 00 01 'x', 11 bytes,
// preceded by 00 00 00 0b.
std::string encode(const std::string& cwd, const std::vector<std::string>& args) {
  std::string fields;
  auto add = [&](const std::string& field) {
    put_u32(fields, static_cast<std::uint32_t>(field.size()));
    fields += field;
  };
  add(cwd);
  for (const auto& arg : args) add(arg);
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(fields.size()));
  return message + fields;
}

// The fields of a message: the working directory first; nullopt when malformed.
std::optional<std::vector<std::string>> decode(const std::string& fields) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < fields.size()) {
    // Both bounds checks subtract from fields.size(), and `at` never passes it, so neither can
    // overflow.
    if (fields.size() - at < 4) return std::nullopt;
    std::uint32_t size = get_u32(fields.data() + at);
    at += 4;
    if (fields.size() - at < size) return std::nullopt;
    out.push_back(fields.substr(at, size));
    at += size;
  }
  // At least the working-directory field must be present, which lets serve_one use front() and
  // begin() + 1.
  if (out.empty()) return std::nullopt;
  return out;
}

bool peer_is_this_user(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  // SO_PEERCRED gives the credentials of the process at the other end of the connected socket.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

void set_timeouts(int fd, int seconds) {
  struct timeval limit {};
  limit.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL, so a path exactly as long as sun_path is
  // refused.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// no_instance lets this launch become the instance; failed means something listens but the
// handover did not complete.
enum class HandOver { done, no_instance, failed };

HandOver hand_over(const sockaddr_un& address, const std::string& message, std::string& why) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("no socket: ") + std::strerror(errno);
    return HandOver::failed;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    // ENOENT means no socket file; ECONNREFUSED means a file with no listener behind it; either
    // way no instance is running.
    if (error == ECONNREFUSED || error == ENOENT) return HandOver::no_instance;
    why = std::string("the running instance cannot be reached: ") + std::strerror(error);
    return HandOver::failed;
  }
  set_timeouts(fd, 10);
  char ack = 0;
  HandOver outcome = HandOver::failed;
  if (!peer_is_this_user(fd)) {
    why = "the running instance belongs to another user";
  } else if (!write_all(fd, message) || !read_all(fd, &ack, 1) || ack != kAck) {
    why = "the running instance did not take the launch";
  } else {
    outcome = HandOver::done;
  }
  close(fd);
  return outcome;
}

// Any failure returns without the acknowledgement, and accept_launches closes the descriptor. The
// acknowledgement goes out before the callback is scheduled, so the later launch can exit without
// waiting for the handler.
void serve_one(App& app, int fd) {
  set_timeouts(fd, 5);
  char header[4];
  if (!peer_is_this_user(fd) || !read_all(fd, header, 4)) return;
  std::uint32_t size = get_u32(header);
  if (size > kLargestMessage) return;
  std::string fields(size, '\0');
  if (!read_all(fd, fields.data(), size)) return;
  auto decoded = decode(fields);
  if (!decoded || !write_all(fd, std::string(1, kAck))) return;
  std::string cwd = std::move(decoded->front());
  std::vector<std::string> args(std::make_move_iterator(decoded->begin() + 1),
                                std::make_move_iterator(decoded->end()));
  // `app` is captured by reference, so the App must outlive the task.
  spawn_task(app, [&app, args = std::move(args), cwd = std::move(cwd)]() mutable {
    app.builder.on_second_instance(app, std::move(args), std::move(cwd));
  });
}

void accept_launches(App& app, int listener) {
  // Connections are served one at a time, so a stalled client can delay the next by up to its
  // five-second timeouts.
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR retries at once; any other error waits 100 ms.
      if (errno != EINTR) usleep(100 * 1000);  // out of descriptors: do not spin
      continue;
    }
    serve_one(app, fd);
    close(fd);
  }
}

// Listens at `address`, replacing a stale socket; -1 on failure.
int listen_at(const sockaddr_un& address, std::string& why) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // bind fails on an existing file; this runs only under the lock after hand_over found no
    // listener, so it removes only a stale socket.
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd, 16) == 0) {
      return fd;
    }
  }
  why = std::string("the instance socket cannot be opened: ") + std::strerror(errno);
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

// Every path except failed returns success: warn logs and returns {}, so a guard that cannot start
// never stops the application.
Result<void> guard_single_instance(App& app) {
  std::string why;
  auto warn = [&]() -> Result<void> {
    log_line("the single-instance guard is off: " + why);
    return {};
  };
  auto dir = rendezvous_dir(app.builder.identity.identifier, why);
  if (!dir) return warn();
  auto address = socket_address(*dir / "instance.sock");
  if (!address) {
    why = "the socket path is too long";
    return warn();
  }
  auto lock_path = *dir / "instance.lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // flock blocks until an earlier launch releases the lock, which it holds from hand_over until it
  // listens, so two launches cannot both find no instance.
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    why = lock_path.string() + " cannot be locked";
    if (lock >= 0) close(lock);
    return warn();
  }

  std::error_code error;
  // On error current_path returns an empty path, and an empty working directory is sent.
  std::string cwd = std::filesystem::current_path(error).string();
  switch (hand_over(*address, encode(cwd, app.args), why)) {
    case HandOver::done:
      // _exit skips destructors and atexit handlers, so stdio buffers are flushed first; the lock
      // goes with the process.
      std::fflush(nullptr);
      _exit(0);
    case HandOver::failed:
      close(lock);
      return unexpected("another instance is running, but " + why);
    case HandOver::no_instance:
      break;
  }
  int listener = listen_at(*address, why);
  // Releasing only after listen means the next launch finds a socket that accepts.
  close(lock);  // later launches may look now
  if (listener < 0) return warn();
  spawn_detached("oz-instance", [&app, listener] { accept_launches(app, listener); });
  return {};
}

}  // namespace oz
