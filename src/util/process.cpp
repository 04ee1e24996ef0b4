/*
 * Runs a child process to its end, feeding its input and collecting its output, under time limits
 * and a cancel token. A run goes through start, pump and reap in that order: start makes the pipes
 * and spawns the child as leader of its own process group, pump is a poll loop on the calling
 * thread that moves data and watches for exit, limits and stop requests, and reap collects the
 * status. Stopping means killing the group and pumping on until the exit is seen. The token shares
 * the pid with other threads from attach to detach, under its mutex.
 */
#include "util/process.hpp"
#include "util/media_runs.hpp"
#include "util/quit.hpp"
#include "util/start_failure.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "util/blocking.hpp"

extern char** environ;

namespace tovimar {

namespace {

using Clock = std::chrono::steady_clock;

// Call this only while the child is unreaped; after that its number may belong to another process.
void kill_group(int pid) {
  // The child leads its own process group; killing the group also stops
  // anything it started that still holds our pipes.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int p[2];
  // Close-on-exec is set as the pipe is made, so a child started by another thread at that moment
  // cannot inherit an end and keep the pipe open.
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Starts from this process's variables minus the dropped prefixes, then applies command.env, which
// the prefixes do not touch. An override keeps the variable's place and a new name goes last: A=1,
// B=2 with A set to 3 gives A=3, B=2.
std::vector<std::string> child_environment(const ProcessCommand& command) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    bool dropped = false;
    for (const auto& prefix : command.drop_env_prefixes) dropped = dropped || key.starts_with(prefix);
    if (dropped) continue;
    // Of a name listed twice, the first entry wins.
    if (vars.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [k, v] : command.env) {
    if (!vars.contains(k)) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(k + "=" + vars[k]);
  return out;
}

// One output stream of the child: collected text and line splitting.
struct Stream {
  Fd fd;
  bool keep = true;
  const LineHandler* handler = nullptr;
  const ChunkHandler* chunk_handler = nullptr;
  std::string text;
  std::string partial;

  // Answers false when the line handler asked to stop.
  bool take(std::string_view chunk) {
    if (keep) text.append(chunk);
    if (chunk_handler && *chunk_handler && !(*chunk_handler)(chunk)) {
      // Both handlers are dropped, so data still drained after the stop reaches neither.
      chunk_handler = nullptr;
      handler = nullptr;
      return false;
    }
    if (!handler || !*handler) return true;
    partial.append(chunk);
    std::size_t start = 0;
    bool go_on = true;
    // With cd left over in partial, a chunk of ef, newline, gh delivers cdef and leaves gh. The
    // view handed out is valid only during the call.
    for (std::size_t nl; go_on && (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
      go_on = (*handler)(std::string_view(partial).substr(start, nl - start));
    partial.erase(0, start);
    if (!go_on) handler = nullptr;  // nothing more is delivered once it said stop
    return go_on;
  }
  // Delivers a last line that ended without a newline.
  bool finish() {
    if (!handler || !*handler || partial.empty()) return true;
    std::string last = std::move(partial);
    partial.clear();
    bool go_on = (*handler)(last);
    if (!go_on) handler = nullptr;
    return go_on;
  }
};

}  // namespace

void CancelToken::cancel() {
  std::lock_guard l(m_);
  cancelled_ = true;
  // The kill happens under the lock, so detach cannot slip past and let the pid be reaped in
  // between.
  if (pid_ > 0) kill_group(pid_);
}

bool CancelToken::cancelled() const {
  std::lock_guard l(m_);
  return cancelled_;
}

bool CancelToken::attach(int pid) {
  std::lock_guard l(m_);
  pid_ = pid;
  // cancel may have come before there was a pid to kill.
  if (cancelled_) kill_group(pid);
  return !cancelled_;
}

void CancelToken::detach() {
  std::lock_guard l(m_);
  pid_ = -1;
}

// Cuts after the last colon and space: "could not start ffmpeg: No such file or directory" gives
// "No such file or directory". Text without one comes back whole.
std::string start_failure_reason(std::string_view error) {
  auto colon = error.rfind(": ");
  return std::string(colon == std::string_view::npos ? error : error.substr(colon + 2));
}

std::string ProcessOutput::status_text() const {
  // Timeout and cancel go first, since a child killed for either also shows SIGKILL as its signal.
  if (timed_out) return "timed out";
  if (cancelled) return "cancelled";
  if (signal != 0) return fmt::format("killed by signal {}", signal);
  return fmt::format("exit status {}", exit_code);
}

// The running child between start and reaping.
class ChildRun {
 public:
  static Result<ProcessOutput> run(const ProcessCommand& command, const ProcessOptions& options) {
    ChildRun r(options);
    TRY_STATUS(r.start(command));
    r.pump();
    return r.reap();
  }

 private:
  explicit ChildRun(const ProcessOptions& o) : options_(o) {}

  Status start(const ProcessCommand& command) {
    // The pipes are locals: the child's ends left in them close on return, and without that the
    // outputs would never reach end of file here.
    Pipe in;
    if (options_.stdin_data) in = TRY(make_pipe());
    Pipe out = TRY(make_pipe());
    Pipe err = TRY(make_pipe());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options_.stdin_data)
      posix_spawn_file_actions_adddup2(&actions, in.read.fd, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lose close-on-exec, so they stay open in the child while the pipe
    // ends themselves close at exec.
    posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // handling in place of this thread's settings.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group numbered like the child's pid, which kill_group relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    // argv and envp point into command and env, which must stay unchanged until the spawn returns.
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    bool search_path = command.program.find('/') == std::string::npos;
    int rc = search_path ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data())
                         : ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return fail(fmt::format("could not start {}: {}", command.program, std::strerror(rc)));

    pid_ = pid;
    started_ = Clock::now();
    last_output_ = started_;
    // A cancel from before the start has already killed the child in attach; pump still sees it
    // through to its exit.
    if (options_.cancel && !options_.cancel->attach(pid)) cancelled_ = true;
    // Becomes readable when the child exits, which wakes poll at once. If the call fails the Fd
    // stays empty and the 50 ms wake-ups find the exit.
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    stdin_ = std::move(in.write);
    if (stdin_) set_nonblocking(stdin_.fd);
    out_.fd = std::move(out.read);
    err_.fd = std::move(err.read);
    set_nonblocking(out_.fd.fd);
    set_nonblocking(err_.fd.fd);
    out_.keep = options_.keep_stdout;
    err_.keep = options_.keep_stderr;
    out_.handler = &options_.on_stdout_line;
    out_.chunk_handler = &options_.on_stdout_chunk;
    err_.handler = &options_.on_stderr_line;
    return {};
  }

  // Only the first reason is recorded; later calls do nothing. The kill does not end the run: pump
  // goes on until the child is seen to have exited. A handler that says stop also counts as a
  // cancel.
  void stop(bool by_timeout) {
    if (killed_) return;
    killed_ = true;
    if (by_timeout)
      timed_out_ = true;
    else
      cancelled_ = true;
    kill_group(pid_);
    stdin_.reset();
  }

  bool child_exited() {
    siginfo_t info{};
    // WNOWAIT leaves the exited child as a zombie that holds its pid until reap. While it still
    // runs, si_pid stays 0.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
  }

  void read_from(Stream& s) {
    std::array<char, 65536> buf;
    for (;;) {
      ssize_t n = ::read(s.fd.fd, buf.data(), buf.size());
      if (n > 0) {
        // The silence limit is measured on standard output alone.
        if (&s == &out_) last_output_ = Clock::now();
        // Reading goes on after a stop, so output already written is still collected.
        if (!s.take(std::string_view(buf.data(), static_cast<std::size_t>(n)))) stop(false);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of output (or a read error, which ends it too).
      s.fd.reset();
      if (!s.finish()) stop(false);
      return;
    }
  }

  void write_stdin() {
    // A child that stops reading must not end this process with SIGPIPE: the
    // signal is held back on this thread while writing and a pending one dropped.
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const std::string& data = *options_.stdin_data;
    bool broken = false;
    while (written_ < data.size()) {
      ssize_t n = ::write(stdin_.fd, data.data() + written_, data.size() - written_);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe is full; written_ keeps the place for the next POLLOUT.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      broken = true;  // the child closed its input
      break;
    }
    if (broken) {
      // The zero timeout takes a pending signal without waiting for one.
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    if (!sigismember(&previous, SIGPIPE)) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Closing tells the child its input has ended; empty data gets here without a write.
    if (broken || written_ >= data.size()) stdin_.reset();
  }

  void pump() {
    std::optional<Clock::time_point> deadline;
    if (options_.timeout) deadline = started_ + *options_.timeout;
    std::optional<Clock::time_point> exited_at;
    for (;;) {
      if (cancelled_ || (options_.cancel && options_.cancel->cancelled()) || quit_requested()) stop(false);
      if (!exited_ && child_exited()) {
        exited_ = true;
        exited_at = Clock::now();
        stdin_.reset();
      }
      bool outputs_open = out_.fd || err_.fd;
      // A grandchild may keep our pipes open after the child is gone: read on
      // for a moment, then stop waiting for it.
      if (exited_ && (!outputs_open || Clock::now() - *exited_at > std::chrono::seconds(1))) break;

      auto now = Clock::now();
      // A child that exited in time is not marked timed out while its output is still being read.
      if (deadline && now >= *deadline && !exited_) stop(true);
      std::optional<Clock::time_point> silent_until;
      if (options_.silence_timeout) silent_until = last_output_ + *options_.silence_timeout;
      if (silent_until && now >= *silent_until && !exited_) stop(true);

      // Rebuilt each round because ends close as the run goes on. The streams come first, so an
      // index below stream_count fits both fds and streams.
      std::vector<pollfd> fds;
      Stream* streams[2] = {nullptr, nullptr};
      if (out_.fd) {
        fds.push_back({out_.fd.fd, POLLIN, 0});
        streams[fds.size() - 1] = &out_;
      }
      if (err_.fd) {
        fds.push_back({err_.fd.fd, POLLIN, 0});
        streams[fds.size() - 1] = &err_;
      }
      std::size_t stream_count = fds.size();
      int stdin_index = -1, pid_index = -1;
      if (stdin_) {
        stdin_index = static_cast<int>(fds.size());
        fds.push_back({stdin_.fd, POLLOUT, 0});
      }
      if (pidfd_ && !exited_) {
        pid_index = static_cast<int>(fds.size());
        fds.push_back({pidfd_.fd, POLLIN, 0});
      }
      // Wake regularly to notice a cancel token and (without a pidfd) the child's exit.
      int wait_ms = 50;
      for (auto limit : {deadline, silent_until}) {
        // After a kill, a limit already passed would make each wait 0 and spin until the exit.
        if (!limit || killed_) continue;
        // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the limit. With 20 ms left
        // the wait is 20, with 3 s it stays 50.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
      }
      int n = ::poll(fds.data(), fds.size(), wait_ms);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      for (std::size_t i = 0; i < stream_count; ++i)
        if (fds[i].revents) read_from(*streams[i]);
      if (stdin_index >= 0 && fds[stdin_index].revents) {
        if (fds[stdin_index].revents & (POLLERR | POLLHUP))
          stdin_.reset();
        else
          write_stdin();
      }
      (void)pid_index;
    }
  }

  Result<ProcessOutput> reap() {
    // The child has exited but is not reaped yet, so its pid cannot have been
    // reused while the cancel token could still signal it.
    if (options_.cancel) options_.cancel->detach();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ProcessOutput out;
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    out.timed_out = timed_out_;
    out.cancelled = cancelled_;
    out.stdout_text = std::move(out_.text);
    out.stderr_text = std::move(err_.text);
    return out;
  }

  const ProcessOptions& options_;
  int pid_ = -1;
  Clock::time_point started_;
  Clock::time_point last_output_;
  Fd pidfd_;
  Fd stdin_;
  std::size_t written_ = 0;
  Stream out_, err_;
  bool exited_ = false;
  bool killed_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
};

Result<ProcessOutput> run_process(const ProcessCommand& command, const ProcessOptions& options) {
  if (is_media_tool(command.program)) {
    // Held until the child is reaped. Waiting for the slot does not count toward the timeout,
    // which starts at the spawn.
    MediaRunSlot slot;
    return ChildRun::run(command, options);
  }
  return ChildRun::run(command, options);
}

// Takes its arguments by value, since references could dangle while the coroutine is suspended.
boost::asio::awaitable<Result<ProcessOutput>> run_process_async(ProcessCommand command, ProcessOptions options) {
  // g++ 12 destroys temporaries of a co_await expression twice: the job and the
  // awaitable are locals, never temporaries inside the co_await.
  auto job = [command = std::move(command), options = std::move(options)] { return run_process(command, options); };
  auto task = run_blocking(job);
  co_return co_await std::move(task);
}

}  // namespace tovimar
