// Load on the local API over loopback: authorised status requests and refused
// ones over 16 keep-alive connections, every answer checked, and the process's
// open descriptors compared before and after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/server.hpp"
#include "app/api_services.hpp"
#include "app/app.hpp"
#include "net/server.hpp"
#include "shell/headless/headless_shell.hpp"

namespace fs = std::filesystem;
using namespace tovimar;

namespace {

constexpr int kConnections = 16;
constexpr int kRequests = 10000;

// The count includes the descriptor the directory iterator itself holds open. Both counts in
// run_load carry it, so it cancels in their difference.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sends `count` requests on one keep-alive connection; answers the number of
// answers with the expected status and body.
int run_client(std::uint16_t port, const std::string& request, int count, int want_status, const std::string& want_prefix) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A receive that waits ten seconds fails, so a lost answer ends the client instead of hanging
  // the run.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // No connection means no good answers, which leaves the caller's total short and fails the
    // benchmark.
    return 0;
  }
  int good = 0;
  // Lives across requests: a receive may bring part of an answer or more than one, and the rest
  // stays here for the next turn.
  std::string buf;
  char chunk[16384];
  for (int i = 0; i < count; ++i) {
    // The next request goes out only after the last answer was read in full. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a signal that would end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means the server closed the connection, a negative value an error or the timeout.
      // Either way the answers counted so far are returned.
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    {
      std::string head = buf.substr(0, end);
      auto cl = head.find("Content-Length: ");
      // 16 is the length of the header's name, colon and space. An answer without the header is
      // taken to have no body.
      std::size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      // The 4 is the blank line after the head: a head of 80 bytes with a body of 20 needs 104
      // bytes in the buffer.
      while (buf.size() < end + 4 + len) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
      int status = std::stoi(head.substr(9, 3));
      std::string body = buf.substr(end + 4, len);
      // Removes just this answer. Left in place, its head would be found again for the next
      // request.
      buf.erase(0, end + 4 + len);
      if (status == want_status && body.starts_with(want_prefix)) ++good;
    }
  }
done:
  ::close(fd);
  return good;
}

struct LoadServer {
  HeadlessShell shell;
  // Declared after the shell it refers to, so it is destroyed first.
  App app{shell, 4};
  std::uint16_t port = 0;
  std::string token;

  LoadServer() {
    auto state = std::make_shared<const api::ApiState>(api::ApiState{api::make_api_token(), api_services(app)});
    token = state->token;
    // Port 0 lets the system choose a free port. It has to be read back before the acceptor is
    // moved into the server below.
    auto acceptor = http::listen_tcp(app.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor->local_endpoint().port();
    http::ServerLimits limits;
    limits.body_limit = api::api_body_limit;
    asio::co_spawn(app.executor(),
                   http::serve(std::move(*acceptor),
                               api::require_api_token(state, http::router_handler(api::api_router(state))), limits),
                   asio::detached);
  }
};

// Each call has its own server and token, and one request text that all clients share read-only.
void run_load(benchmark::State& state, bool authorised) {
  LoadServer server;
  const std::string request =
      "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      (authorised ? "Authorization: Bearer " + server.token + "\r\n" : std::string("Authorization: Bearer wrong\r\n")) +
      "\r\n";
  const int want = authorised ? 200 : 401;
  const std::string prefix = authorised ? "{\"folders\":" : "{\"code\":\"unauthorized\"";
  // Warm up once so the first-use costs of the runtime are not in the figure.
  run_client(server.port, request, 10, want, prefix);
  // Waits up to a second for the warm-up connection to close on the server's side; still open, it
  // would be counted in the figure taken before the load.
  for (int i = 0; i < 200 && http::open_connection_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t fds_before = open_descriptors();
  std::int64_t answered = 0;
  for (auto _ : state) {
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c)
      clients.emplace_back([&, c] {
        // The first clients take the remainder, one request each: 10 requests over 4 connections
        // would be 3, 3, 2 and 2. Here 10000 over 16 is 625 each.
        int share = kRequests / kConnections + (c < kRequests % kConnections ? 1 : 0);
        good += run_client(server.port, request, share, want, prefix);
      });
    // The total is complete only once every client has ended.
    for (auto& t : clients) t.join();
    answered += good.load();
    if (good.load() != kRequests) state.SkipWithError("some answers were missing or wrong");
  }
  // The same wait after the load, up to two seconds, so connections still closing do not look like
  // descriptors left behind.
  for (int i = 0; i < 400 && http::open_connection_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["answered_ok"] = static_cast<double>(answered);
  // Signed, because fewer descriptors may be open than before and an unsigned difference would
  // wrap.
  state.counters["descriptors_left"] =
      static_cast<double>(static_cast<std::int64_t>(open_descriptors()) - static_cast<std::int64_t>(fds_before));
}

void BM_StatusAuthorised(benchmark::State& state) { run_load(state, true); }
void BM_StatusUnauthorised(benchmark::State& state) { run_load(state, false); }

// One iteration is enough, as it already sends all 10000 requests. Wall time is used because the
// work happens in other threads.
BENCHMARK(BM_StatusAuthorised)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusUnauthorised)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A private data folder: the status route reads the settings and sources files.
  fs::path home = fs::temp_directory_path() / ("tovimar-bench-" + std::to_string(::getpid()));
  // The process id keeps runs side by side apart. The variables below must be set before the
  // benchmarks run, since each one creates its own App.
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
