#pragma once
// A sharing server on 127.0.0.1 over a small generated library: a video in a
// folder "Day 1" with a JPEG thumbnail, a photo, and a video whose name is markup.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/app.hpp"
#include "share/server.hpp"
#include "support/loopback_http.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

// Runs an awaitable on the runtime and waits for it from the test thread.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> op) {
  return asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}
inline void run_on(Runtime& rt, asio::awaitable<void> op) {
  asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}

// A port that was free a moment ago (the server binds it with address reuse).
std::uint16_t free_port();

struct ShareLibrary {
  fs::path root;
  fs::path video;   // Day 1/clip.mp4, 6 s with sound
  fs::path thumb;   // thumbs/clip.jpg
  fs::path photo;   // Day 1/photo.jpg
  fs::path markup;  // "<img src=x onerror=alert(1)>.mp4"
  std::vector<Shot> hits() const;
};

// Made once per test program.
const ShareLibrary& share_library();

class ShareServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Changes the environment before the server is made.
  virtual void adjust(share::ShareServices&) {}
  void TearDown() override;

  // Starts (or restarts) with sharing on, the given code and a fixed secret.
  void start(const std::string& code = "246810");
  std::uint16_t port() const { return port_; }

  std::optional<HttpAnswer> request(const std::string& method, const std::string& target,
                                    const std::string& headers = "", const std::string& body = "");
  std::optional<HttpAnswer> post_json(const std::string& target, const std::string& body,
                                      const std::string& headers = "");
  // Logs in and answers the Cookie header line.
  std::string login(const std::string& code = "246810");
  nlohmann::json search(const std::string& cookie, const std::string& query = "sunset");

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<share::ShareServer> server_;
  fs::path data_;
  fs::path cache_;
  std::atomic<int> searches_{0};
  std::vector<Shot> hits_;
  std::string ffmpeg_ = "ffmpeg";
  std::atomic<bool> ffmpeg_throws_{false};  // finding ffmpeg throws
  // The folders whose files the server may send (the library's root to begin with).
  void share_folder(const fs::path& folder);
  std::mutex shared_mutex_;
  std::vector<fs::path> shared_;
  std::uint16_t port_ = 0;
};

}  // namespace tovimar::test
