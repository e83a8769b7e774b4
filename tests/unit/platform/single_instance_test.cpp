#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/unique_fd.h"

namespace oz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The launches one instance received.
struct Received {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<LaunchMessage> launches;

  void add(LaunchMessage launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    arrived.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return launches.size() >= count; });
  }
};

UniqueFd connect_to(const fs::path& socket_path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path.c_str());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("oz-instance-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The first instance; it serves for the rest of the test program.
    received = new Received;  // outlives the serving thread
    auto role = claim_instance(folder, {"/", {"first"}},
                               [r = received](LaunchMessage launch) { r->add(std::move(launch)); });
    ASSERT_TRUE(role) << role.error().message();
    ASSERT_EQ(*role, InstanceRole::first);
  }
  // The instance goes on serving the socket, which goes with its folder.
  void TearDown() override { fs::remove_all(folder); }

  // A later launch: how long its hand-over took.
  std::chrono::milliseconds launch(const std::string& arg) {
    auto started = Clock::now();
    auto role = claim_instance(folder, {"/home", {"later", arg}}, [](LaunchMessage) {});
    EXPECT_TRUE(role) << (role ? "" : role.error().message());
    if (role) {
      EXPECT_EQ(*role, InstanceRole::handed_over);
    }
    EXPECT_TRUE(received->wait_for(1, 2s));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  }

  fs::path folder;
  Received* received = nullptr;
};

TEST_F(SingleInstance, ALaterLaunchHandsItsArgumentsOver) {
  launch("a.hwp");
  ASSERT_EQ(received->launches.size(), 1u);
  EXPECT_EQ(received->launches[0], (LaunchMessage{"/home", {"later", "a.hwp"}}));
}

// Other processes of the user may hold connections open, drip bytes into
// them or fill the backlog: a real launch still gets through at once.
TEST_F(SingleInstance, HostileClientsDoNotHoldALaunchUp) {
  const fs::path socket_path = folder / "instance.sock";
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connect_to(socket_path));

  UniqueFd silent = connect_to(socket_path);
  const char length[4] = {0, 0, 0, 100};
  ASSERT_EQ(::send(silent.get(), length, 4, MSG_NOSIGNAL), 4);  // announces bytes it never sends

  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    UniqueFd drip = connect_to(socket_path);
    ::send(drip.get(), length, 4, MSG_NOSIGNAL);
    while (!stop) {
      ::send(drip.get(), "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });

  EXPECT_LT(launch("b.docx"), 2000ms);
  stop = true;
  dripper.join();
  ASSERT_EQ(received->launches.size(), 1u);
  EXPECT_EQ(received->launches[0].args.back(), "b.docx");
}

TEST_F(SingleInstance, AStalledLaunchHoldingTheLockDoesNotHoldUpOthers) {
  UniqueFd lock(::open((folder / "instance.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  InstanceLimits quick;
  quick.launch_deadline = 300ms;
  auto role = claim_instance(
      folder, {"/", {"later"}}, [](LaunchMessage) {}, quick);
  ASSERT_TRUE(role) << role.error().message();
  EXPECT_EQ(*role, InstanceRole::handed_over);
}

TEST(Rendezvous, AFolderOthersMayEnterIsRefused) {
  fs::path runtime = fs::temp_directory_path() / ("oz-runtime-" + std::to_string(::getpid()));
  fs::remove_all(runtime);
  struct Cleanup {
    fs::path runtime;
    std::optional<std::string> variable;
    ~Cleanup() {
      if (variable) {
        ::setenv("XDG_RUNTIME_DIR", variable->c_str(), 1);
      } else {
        ::unsetenv("XDG_RUNTIME_DIR");
      }
      fs::remove_all(runtime);
    }
  } cleanup{runtime, std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(
                                                          std::getenv("XDG_RUNTIME_DIR"))
                                                    : std::nullopt};
  fs::create_directories(runtime / "com.example");
  fs::permissions(runtime / "com.example",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_FALSE(rendezvous_folder("com.example"));
  auto fresh = rendezvous_folder("com.example.fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fs::status(*fresh).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(rendezvous_folder("../escape"));
}

}  // namespace
}  // namespace oz
