/*
 * Listens on a Unix stream socket and turns each received line into a call on the window's test
 * seam. start_test_driver prepares the socket and hands it to a SocketDriver, whose accept thread
 * starts one worker thread per connection. A worker collects bytes into lines, gets a JSON reply
 * from answer() and sends it back before taking the next line. Workers call the shell from their
 * own threads, so the seam's methods must reach the main thread themselves. The accept loop, the
 * workers and the destructor share the client list under one mutex.
 */
#include "shell/gtk/test_driver.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tovimar {

namespace {

constexpr const char* test_driver_log_target = "tovimar_lib::shell";
constexpr const char* kVariable = "TOVIMAR_TEST_DRIVER";
using json = nlohmann::json;

bool send_all(int fd, const std::string& text) {
  // send may take only part of the text, so the loop continues from where it stopped. MSG_NOSIGNAL
  // turns a vanished client into an error return instead of a SIGPIPE that would end the process.
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

class SocketDriver final : public TestDriver {
 public:
  SocketDriver(GtkShellTestSeam& shell, int listener, std::string path)
      : shell_(shell), listener_(listener), path_(std::move(path)) {
    // Started in the body, once every member the loop uses has been constructed.
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~SocketDriver() override {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      // Shutting a socket down wakes a worker blocked in recv, which then closes the descriptor
      // itself. The lock has to be released before the joins, because a leaving worker takes it as
      // well.
      std::lock_guard l(mutex_);
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accept thread is joined first: it alone adds to workers_, so the list can then be walked
    // without the lock.
    if (thread_.joinable()) thread_.join();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard l(mutex_);
      clients_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may hold several lines or part of one. After {"a":1}, a newline and {"b" arrive,
      // the first line is answered and {"b" waits in pending for the rest.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!send_all(fd, answer(line).dump() + "\n")) goto done;
      }
    }
  done:
    std::lock_guard l(mutex_);
    // The descriptor leaves the list before it is closed, under the same lock, so the destructor
    // cannot shut down a number the system has already given to something else.
    std::erase(clients_, fd);
    ::close(fd);
  }

  json answer(const std::string& line) {
    // Parsing without exceptions yields a discarded value for bad input, which is not an object
    // and gets the error reply below.
    json request = json::parse(line, nullptr, false);
    if (!request.is_object()) return {{"error", "not a JSON object"}};
    if (auto it = request.find("eval"); it != request.end() && it->is_string()) {
      auto value = shell_.evaluate_script(it->get<std::string>());
      if (!value) return {{"error", value.error()}};
      // The script's value arrives as JSON text and is parsed so that it nests in the reply: the
      // script 2+3 gives the text "5" and the reply {"ok":5}. Text that does not parse is sent as
      // a plain string.
      json parsed = json::parse(*value, nullptr, false);
      return {{"ok", parsed.is_discarded() ? json(*value) : parsed}};
    }
    if (auto it = request.find("snapshot"); it != request.end() && it->is_string()) {
      auto written = shell_.snapshot_png(it->get<std::string>());
      if (!written) return {{"error", written.error()}};
      return {{"ok", true}};
    }
    if (auto it = request.find("answer_dialog"); it != request.end() && it->is_string()) {
      shell_.answer_next_dialog(it->get<std::string>());
      return {{"ok", true}};
    }
    // From here on only the key's presence counts, so {"close_window": false} closes the window
    // too.
    if (request.contains("dismiss_dialogs")) return {{"ok", shell_.dismiss_dialogs()}};
    if (request.contains("last_save_dialog")) {
      auto start = shell_.last_save_dialog();
      if (!start) return {{"ok", nullptr}};
      return {{"ok", {{"folder", start->folder.string()}, {"name", start->name}}}};
    }
    if (request.contains("close_window")) {
      shell_.close_main_window();
      return {{"ok", true}};
    }
    return {{"error", "unknown request"}};
  }

  GtkShellTestSeam& shell_;
  int listener_;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TestDriver> start_test_driver(GtkShellTestSeam& shell) {
  const char* path = std::getenv(kVariable);
  if (!path || !*path) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused as well, because sun_path must also hold the terminating zero. The
  // strcpy below relies on this check.
  if (std::strlen(path) >= sizeof addr.sun_path) {
    log_warn(test_driver_log_target, "test driver: socket path too long");
    return nullptr;
  }
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  ::unlink(path);
  // bind creates the socket file under the current umask, so group and others have no access from
  // its first moment. The umask belongs to the whole process and is put back at once.
  mode_t old = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 4) != 0) {
    log_warn(test_driver_log_target, "test driver: cannot listen: {}", std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  log_info(test_driver_log_target, "test driver listening");
  // The driver now owns the descriptor and the path: its destructor closes one and removes the
  // other.
  return std::make_unique<SocketDriver>(shell, fd, path);
}

}  // namespace tovimar
