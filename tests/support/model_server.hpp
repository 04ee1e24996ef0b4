#pragma once
// The test model server: range_server.py on a free loopback port, serving a folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "net/http_client.hpp"

namespace tovimar::test {

class ModelServer {
 public:
  explicit ModelServer(const std::filesystem::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::string script = std::string(build::source_dir) + "/tests/support/range_server.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    if (!out || std::fscanf(out, "%d", &port_) != 1) throw std::runtime_error("the test server did not start");
    std::fclose(out);
  }
  ~ModelServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests seen so far: [{"path", "range"}, ...].
  nlohmann::json requests() const { return fetch_json("/__requests"); }
  // The same with all their headers: [{"path", "headers"}, ...] (names in lower case).
  nlohmann::json request_headers() const { return fetch_json("/__headers"); }

 private:
  nlohmann::json fetch_json(const std::string& path) const {
    std::string body;
    auto r = http_get(url() + path, {}, [&](long, std::string_view c) {
      body.append(c);
      return true;
    });
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return nlohmann::json::parse(body);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tovimar::test
