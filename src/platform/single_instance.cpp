#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "log/log.hpp"
#include "build_config.hpp"

namespace tovimar {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* single_instance_log_target = "tovimar_lib::platform::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::uint32_t kMaxArguments = 4096;
// A peer has this long to send its whole message once connected.
constexpr auto kPeerDeadline = 2s;
// Hand-overs read at the same time; a launch beyond them is turned away (and retries).
constexpr std::size_t kMaxPeers = 32;
// A later launch keeps trying to reach the running instance this long.
constexpr auto kHandOverDeadline = 10s;

int ms_until(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool write_all_before(int fd, const void* data, std::size_t n, Clock::time_point deadline) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    pollfd pfd{fd, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n, Clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A message is its length, then the argument count, then each argument as a
// length and its bytes (32-bit, host order).
std::string encode(const std::vector<std::string>& argv) {
  std::string body;
  auto put = [&](std::uint32_t v) { body.append(reinterpret_cast<const char*>(&v), 4); };
  put(static_cast<std::uint32_t>(argv.size()));
  for (const auto& a : argv) {
    put(static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  std::string out;
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  return out + body;
}

Result<std::vector<std::string>> decode_strings(std::string_view buf) {
  std::size_t pos = 0;
  auto get = [&](std::uint32_t& v) {
    if (pos + 4 > buf.size()) return false;
    std::memcpy(&v, buf.data() + pos, 4);
    pos += 4;
    return true;
  };
  std::uint32_t count = 0;
  if (!get(count)) return fail("no argument count");
  if (count > kMaxArguments) return fail(fmt::format("{} arguments (at most {})", count, kMaxArguments));
  std::vector<std::string> argv;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get(len) || pos + len > buf.size()) return fail("an argument runs past the message's end");
    argv.emplace_back(buf.data() + pos, len);
    pos += len;
  }
  if (pos != buf.size()) return fail("bytes after the last argument");
  return argv;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

std::string runtime_folder() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') return rt;
  std::string dir = "/tmp/tovimar-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st{};
  // A folder that is not ours (or open to others) is never used.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
    return {};
  return dir;
}

// Takes the instance lock without waiting; the descriptor holds it until closed.
// -1 when another process holds it; nullopt when the lock file cannot be used.
std::optional<int> try_lock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    return std::nullopt;
  }
  return fd;
}

// One hand-over attempt: connect, send, wait for the one-byte acknowledgement.
bool hand_over(const sockaddr_un& addr, const std::string& message, Clock::time_point deadline) {
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c < 0) return false;
  bool ok = false;
  if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    char ack = 0;
    ok = write_all_before(c, message.data(), message.size(), deadline) && read_all(c, &ack, 1, deadline) && ack == 1;
  }
  ::close(c);
  return ok;
}

// A hand-over being read by the running instance.
struct Peer {
  int fd = -1;
  Clock::time_point deadline;
  std::string buf;
  std::optional<std::uint32_t> expected;  // the body's length, once its 4 bytes arrived
};

enum class PeerState { reading, done, dropped };

PeerState read_peer(Peer& p, std::vector<std::string>& argv) {
  char chunk[4096];
  for (;;) {
    if (p.expected && p.buf.size() >= 4 + std::size_t{*p.expected}) break;
    std::size_t want = sizeof chunk;
    if (p.expected) want = std::min<std::size_t>(want, 4 + std::size_t{*p.expected} - p.buf.size());
    ssize_t r = ::recv(p.fd, chunk, want, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerState::reading;
    if (r <= 0) {
      log_warn(single_instance_log_target, "a hand-over ended before its message was complete");
      return PeerState::dropped;
    }
    p.buf.append(chunk, static_cast<std::size_t>(r));
    if (!p.expected && p.buf.size() >= 4) {
      std::uint32_t n = 0;
      std::memcpy(&n, p.buf.data(), 4);
      if (n > kMaxMessage) {
        log_warn(single_instance_log_target, "refused a hand-over of {} bytes (at most {})", n, kMaxMessage);
        return PeerState::dropped;
      }
      p.expected = n;
    }
  }
  if (p.buf.size() != 4 + std::size_t{*p.expected}) {
    log_warn(single_instance_log_target, "refused a malformed hand-over: bytes after its message");
    return PeerState::dropped;
  }
  auto args = decode_strings(std::string_view(p.buf).substr(4));
  if (!args) {
    log_warn(single_instance_log_target, "refused a malformed hand-over: {}", args.error());
    return PeerState::dropped;
  }
  argv = std::move(*args);
  return PeerState::done;
}

// Serves hand-overs until the wake pipe is written: every peer is read at the same
// time, each within its own deadline, so no peer can hold up another.
void serve(int listener, int wake, const SingleInstance::Handler& handler) {
  std::vector<Peer> peers;
  auto drop = [&](std::size_t i) {
    ::close(peers[i].fd);
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    int timeout = -1;
    for (const auto& p : peers) {
      fds.push_back({p.fd, POLLIN, 0});
      int left = ms_until(p.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;

    std::vector<std::vector<std::string>> arrived;
    // Walk back to front so erasing keeps the indices of the peers still to visit.
    for (std::size_t i = peers.size(); i-- > 0;) {
      if (fds[2 + i].revents) {
        std::vector<std::string> argv;
        switch (read_peer(peers[i], argv)) {
          case PeerState::reading: break;
          case PeerState::dropped: drop(i); continue;
          case PeerState::done: {
            char ack = 1;
            [[maybe_unused]] auto n = ::send(peers[i].fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            drop(i);
            arrived.push_back(std::move(argv));
            continue;
          }
        }
      }
      if (Clock::now() >= peers[i].deadline) {
        log_warn(single_instance_log_target, "a hand-over sent no complete message within {} s", kPeerDeadline.count());
        drop(i);
      }
    }

    if (fds[0].revents) {
      for (;;) {
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only this user's own launches are heard; their arguments are data, nothing more.
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
          log_warn(single_instance_log_target, "refused a hand-over whose sender is unknown: {}", std::strerror(errno));
          ::close(peer);
        } else if (cred.uid != ::getuid()) {
          log_warn(single_instance_log_target, "refused a hand-over from uid {}", cred.uid);
          ::close(peer);
        } else if (peers.size() >= kMaxPeers) {
          ::close(peer);  // the sender retries until its own deadline
        } else {
          peers.push_back({peer, Clock::now() + kPeerDeadline, {}, std::nullopt});
        }
      }
    }
    for (auto& argv : arrived) handler(std::move(argv));
  }
  for (auto& p : peers) ::close(p.fd);
}

}  // namespace

std::string SingleInstance::socket_path() {
  std::string dir = runtime_folder();
  return dir.empty() ? dir : dir + "/" + build::bundle_id + ".sock";
}

std::string SingleInstance::lock_path() {
  std::string dir = runtime_folder();
  return dir.empty() ? dir : dir + "/" + build::bundle_id + ".lock";
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::vector<std::string>& argv,
                                                                Handler handler, bool& handed_over) {
  handed_over = false;
  std::string path = socket_path();
  std::string lock = lock_path();
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return nullptr;
  sockaddr_un addr = address_of(path);

  // While another process holds the lock, it is alive: hand over to it, trying
  // again while it is still starting or busy, and never take its place.
  const std::string message = encode(argv);
  const auto deadline = Clock::now() + kHandOverDeadline;
  std::optional<int> held;
  for (;;) {
    held = try_lock(lock);
    if (!held) {
      log_warn(single_instance_log_target, "single-instance lock unavailable: {}", std::strerror(errno));
      return nullptr;
    }
    if (*held >= 0) break;
    if (hand_over(addr, message, deadline)) {
      handed_over = true;
      return nullptr;
    }
    if (Clock::now() >= deadline)
      return fail("Tovimar is already running but did not answer; it was left as it is");
    std::this_thread::sleep_for(100ms);
  }

  // The lock is ours: a socket file left behind belongs to an instance that has ended.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = *held;
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return self;
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 64) != 0) {
    log_warn(single_instance_log_target, "single-instance socket unavailable: {}", std::strerror(errno));
    ::close(fd);
    return self;  // still the one instance: later launches find the lock and end
  }
  self->fd_ = fd;
  self->path_ = path;
  if (::pipe2(self->wake_, O_CLOEXEC) != 0) return self;
  int wake = self->wake_[0];
  self->thread_ = std::make_unique<std::thread>([fd, wake, handler = std::move(handler)] { serve(fd, wake, handler); });
  return self;
}

SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  if (thread_ && thread_->joinable()) thread_->join();
  if (fd_ >= 0) ::close(fd_);
  for (int f : wake_)
    if (f >= 0) ::close(f);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);  // last: a launch from now on starts afresh
}

}  // namespace tovimar
