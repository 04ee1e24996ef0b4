// A flood of idle connections against the local API: the cap holds and the
// status route still answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/app.hpp"
#include "app/run.hpp"
#include "log/log.hpp"
#include "net/server.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// Connects over loopback and sends nothing, so the server sees an idle client. The caller owns the
// returned descriptor and must close it; -1 means the connection failed.
int open_idle(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ConnectionCap, IdleFloodIsCappedAndStatusStillAnswers) {
  test::clear_app_dirs();
  auto logs = test::make_temp_dir("logs");
  // Logging starts before the core so that the limit message counted at the end lands in this
  // test's own folder.
  init_logging(logs);
  HeadlessShell shell;
  auto core = start_core(shell, {});
  fs::path api_file = *data_dir() / "api.json";
  // The discovery file supplies the port and token, so nothing can connect until it exists.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(api_file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(api_file));
  auto discovery = json::parse(test::read_text(api_file));
  auto port = discovery["port"].get<std::uint16_t>();
  std::string bearer = "Authorization: Bearer " + discovery["token"].get<std::string>() + "\r\n";

  const std::size_t cap = http::ServerLimits{}.max_connections;
  std::vector<int> flood;
  // Derived from the default limit, so the flood stays at three times the cap if that changes.
  // Failed connects are kept as -1 and skipped at cleanup.
  for (std::size_t i = 0; i < 3 * cap; ++i) flood.push_back(open_idle(port));
  // The server takes every one in and closes the oldest idle ones beyond its cap.
  until = std::chrono::steady_clock::now() + 10s;
  // Closing happens on the server's side in its own time, so the count is polled; the expectation
  // after the loop decides.
  while (http::open_connection_count() > cap && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(http::open_connection_count(), cap);
  // Sent while the test still holds its flood descriptors, so the answer has to come under load.
  auto answer = test::http_exchange(port, test::http_request("GET", "/v1/status", bearer + "Connection: close\r\n"));
  ASSERT_TRUE(answer) << "the status route did not answer under the flood";
  EXPECT_EQ(answer->status, 200);

  for (int fd : flood)
    if (fd >= 0) ::close(fd);
  // The core stops before logging does, and the file is read only after both.
  stop_core(std::move(core));
  shutdown_logging();
  std::string log = test::read_text(logs / "Tovimar.log");
  std::size_t reached = 0;
  // Resuming one character past each hit counts every occurrence. One is expected although twice
  // the cap was opened in excess: the message marks the flood, not each closed connection.
  for (auto at = log.find("reached its limit of"); at != std::string::npos; at = log.find("reached its limit of", at + 1))
    ++reached;
  EXPECT_EQ(reached, 1u) << log;
}

}  // namespace
}  // namespace tovimar
