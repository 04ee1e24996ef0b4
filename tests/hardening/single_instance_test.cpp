// The single-instance guard as a second launch and a hostile peer meet it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "support/program.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "platform/single_instance.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Received {
  std::mutex mutex;
  std::vector<std::vector<std::string>> launches;
  std::size_t count() {
    std::lock_guard l(mutex);
    return launches.size();
  }
  // Becomes the running instance; hand-overs land in `launches`.
  auto acquire(bool& handed) {
    return SingleInstance::acquire(
        {"Tovimar"},
        [this](std::vector<std::string> argv) {
          std::lock_guard l(mutex);
          launches.push_back(std::move(argv));
        },
        handed);
  }
};

// Peers that connect and then say nothing (or half a message) hold up no one:
// the later launch is still heard, and no second instance starts.
TEST(SingleInstanceGuard, SilentPeersDoNotLetASecondInstanceStart) {
  // A socket file left by an instance that has ended is taken over at once.
  {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SingleInstance::socket_path().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
  }
  Received got;
  bool handed = false;
  auto first = got.acquire(handed);
  ASSERT_TRUE(first && *first) << (first ? "no instance" : first.error());
  ASSERT_FALSE(handed);

  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(connect_to(SingleInstance::socket_path()));
  std::uint32_t promised = 100;  // a length, then nothing of the message
  ASSERT_EQ(::send(silent[0], &promised, 4, 0), 4);

  auto started = std::chrono::steady_clock::now();
  pid_t later = test::spawn_program({test::program_path(), "--open-project", "P"});
  ASSERT_GT(later, 0);
  EXPECT_EQ(test::wait_exit(later, 30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (got.count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{test::program_path(), "--open-project", "P"}));
  EXPECT_FALSE(fs::exists(*data_dir() / "api.json")) << "a second instance started";
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
}

// An instance that is alive (it holds the lock) but never answers is left alone:
// the later launch ends with a message and does not start beside it.
TEST(SingleInstanceGuard, UnansweringLiveInstanceIsNotReplaced) {
  int lock = ::open(SingleInstance::lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SingleInstance::socket_path().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);  // accepts nothing, ever

  auto err = test::make_temp_dir("launch") / "stderr.txt";
  pid_t later = test::spawn_program({test::program_path(), "--open-project=P"}, err.string());
  ASSERT_GT(later, 0);
  EXPECT_EQ(test::wait_exit(later, 60s), 1);
  EXPECT_NE(test::read_text(err).find("already running"), std::string::npos) << test::read_text(err);
  EXPECT_TRUE(fs::exists(SingleInstance::socket_path())) << "the live instance's socket was removed";
  EXPECT_FALSE(fs::exists(*data_dir() / "api.json")) << "a second instance started";
  ::close(listener);
  ::close(lock);
}

// Refusals name their real reason.
TEST(SingleInstanceGuard, RefusedHandOversAreLoggedForWhatTheyAre) {
  auto logs = test::make_temp_dir("logs");
  init_logging(logs);
  Received got;
  bool handed = false;
  auto first = got.acquire(handed);
  ASSERT_TRUE(first && *first);

  auto send_and_wait_close = [](const std::string& bytes) {
    int fd = connect_to(SingleInstance::socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the refused peer got an acknowledgement";
    ::close(fd);
  };
  std::uint32_t huge = 2u << 20;
  send_and_wait_close(std::string(reinterpret_cast<const char*>(&huge), 4));
  std::string bad(4, '\0');
  std::uint32_t len = 8, count = 5000, pad = 0;
  std::memcpy(bad.data(), &len, 4);
  bad.append(reinterpret_cast<const char*>(&count), 4).append(reinterpret_cast<const char*>(&pad), 4);
  send_and_wait_close(bad);
  first->reset();
  shutdown_logging();

  std::string log = test::read_text(logs / "Tovimar.log");
  EXPECT_NE(log.find("refused a hand-over of 2097152 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("refused a malformed hand-over: 5000 arguments"), std::string::npos) << log;
  EXPECT_EQ(log.find("from uid"), std::string::npos) << log;
  EXPECT_EQ(got.count(), 0u);
}

}  // namespace
}  // namespace tovimar
