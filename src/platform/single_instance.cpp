#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/log.hpp"
#include "build_config.hpp"

namespace tovimar {

namespace {

constexpr const char* kTarget = "tovimar_lib::platform::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;  // a silent peer is dropped
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Arguments travel as a count, then each as a length and its bytes (32-bit, host order).
std::string encode(const std::vector<std::string>& argv) {
  std::string out;
  auto put = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put(static_cast<std::uint32_t>(argv.size()));
  for (const auto& a : argv) {
    put(static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

bool receive(int fd, std::vector<std::string>& argv) {
  std::uint32_t total = 0;
  if (!read_all(fd, &total, 4) || total > kMaxMessage) return false;
  std::string buf(total, '\0');
  if (!read_all(fd, buf.data(), total)) return false;
  std::size_t pos = 0;
  auto get = [&](std::uint32_t& v) {
    if (pos + 4 > buf.size()) return false;
    std::memcpy(&v, buf.data() + pos, 4);
    pos += 4;
    return true;
  };
  std::uint32_t count = 0;
  if (!get(count) || count > 4096) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get(len) || pos + len > buf.size()) return false;
    argv.emplace_back(buf.data() + pos, len);
    pos += len;
  }
  return pos == buf.size();
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

}  // namespace

std::string SingleInstance::socket_path() {
  std::string dir;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    dir = rt;
  } else {
    dir = "/tmp/tovimar-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    struct stat st{};
    // A folder that is not ours (or open to others) is never used.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
      return {};
  }
  return dir + "/" + build::bundle_id + ".sock";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::vector<std::string>& argv, Handler handler,
                                                        bool& handed_over) {
  handed_over = false;
  std::string path = socket_path();
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return nullptr;
  sockaddr_un addr = address_of(path);

  // A running instance answers: hand over and wait for its acknowledgement.
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string body = encode(argv);
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    char ack = 0;
    handed_over = write_all(c, &n, 4) && write_all(c, body.data(), body.size()) && read_all(c, &ack, 1);
    ::close(c);
    if (handed_over) return nullptr;
  } else if (c >= 0) {
    ::close(c);
  }

  // Nobody listens: the socket file (if any) is stale.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    log_warn(kTarget, "single-instance socket unavailable: {}", std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->fd_ = fd;
  self->path_ = path;
  if (::pipe2(self->wake_, O_CLOEXEC) != 0) return nullptr;
  int wake = self->wake_[0];
  self->thread_ = std::make_unique<std::thread>([fd, wake, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      std::vector<std::string> args;
      // Only this user's own launches are heard; their arguments are data, nothing more.
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() &&
          receive(peer, args)) {
        char ack = 1;
        write_all(peer, &ack, 1);
        ::close(peer);
        handler(std::move(args));
        continue;
      }
      log_warn(kTarget, "refused a hand-over from uid {}", cred.uid);
      ::close(peer);
    }
  });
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
}

}  // namespace tovimar
