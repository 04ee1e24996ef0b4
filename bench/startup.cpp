// Start-up: the time from launching the built Tovimar program until its page has
// the answer to its first command (the window is usable), under Xvfb with a private
// HOME and XDG folders that one discarded launch has filled first. The floor of the
// same work is the bare WebKitGTK window beside it (bench/floor/startup_window.cpp):
// GTK and WebKit started, a window with one web view shown, a page from a custom
// scheme that sends one message and gets its reply. Both print the same line when
// asked by TOVIMAR_REPORT_FIRST_ANSWER. Each figure is the median of kLaunches
// launches, the two programs taking turns; `ratio` is Tovimar / floor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/xvfb.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kLaunches = 7;
constexpr auto kLaunchLimit = std::chrono::seconds(30);
constexpr std::string_view kSignal = "first command answered";

using Clock = std::chrono::steady_clock;

// A private HOME with its XDG folders; the variables are set for the children.
struct PrivateHome {
  fs::path root;
  PrivateHome() {
    std::string tmpl = (fs::temp_directory_path() / "tovimar-startup-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    const std::pair<const char*, const char*> dirs[] = {{"HOME", "home"},
                                                        {"XDG_DATA_HOME", "home/.local/share"},
                                                        {"XDG_CACHE_HOME", "home/.cache"},
                                                        {"XDG_STATE_HOME", "home/.local/state"},
                                                        {"XDG_CONFIG_HOME", "home/.config"},
                                                        {"XDG_RUNTIME_DIR", "run"}};
    for (const auto& [var, sub] : dirs) {
      fs::create_directories(root / sub);
      ::setenv(var, (root / sub).c_str(), 1);
    }
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::unsetenv("APP_SANDBOX_CONTAINER_ID");
    ::setenv("TOVIMAR_REPORT_FIRST_ANSWER", "1", 1);
  }
  ~PrivateHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Ends a launched program: asked to quit first, then killed with whatever it started.
void end_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);  // helper processes left behind, if any
}

// Seconds from the launch until the program reports its first answer; nullopt when
// it does not within the limit (or ends first).
std::optional<double> launch_once(const std::string& program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(out[1], 2);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::optional<double> seconds;
  std::string text;
  const auto until = start + kLaunchLimit;
  while (!seconds && Clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find(kSignal) != std::string::npos)
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ::close(out[0]);
  end_program(pid);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_StartupToFirstAnswer(benchmark::State& state) {
  static tovimar::test::Xvfb display;
  if (!display.ok()) {
    state.SkipWithError("Xvfb could not start");
    return;
  }
  PrivateHome home;
  const std::string program = fs::path(TOVIMAR_BUILD_DIR) / "Tovimar";
  const std::string floor_program = fs::path(TOVIMAR_BUILD_DIR) / "bench" / "startup_floor_window";
  // The first launch creates the library and settings files; it is not counted.
  if (!launch_once(program) || !launch_once(floor_program)) {
    state.SkipWithError("a program did not report its first answer");
    return;
  }
  std::vector<double> app, floor;
  for (auto _ : state) {
    for (int i = 0; i < kLaunches; ++i) {
      auto a = launch_once(program);
      auto f = launch_once(floor_program);
      if (!a || !f) {
        state.SkipWithError("a program did not report its first answer");
        return;
      }
      app.push_back(*a);
      floor.push_back(*f);
    }
    state.SetIterationTime(median(app));
  }
  state.counters["tovimar_ms"] = median(app) * 1000;
  state.counters["floor_ms"] = median(floor) * 1000;
  state.counters["ratio"] = median(app) / median(floor);
}
BENCHMARK(BM_StartupToFirstAnswer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
