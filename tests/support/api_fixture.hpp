#pragma once
// The application core started as the program starts it (headless shell), and a
// client of its local API over real loopback HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "support/test_env.hpp"
#include "app/app.hpp"
#include "app/run.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_http.hpp"

namespace tovimar::test {

struct ApiAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class ApiRoutes : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  App& app() { return *core_->app; }
  // One request with the run's token; `body` (when given) is sent as JSON.
  ApiAnswer call(const std::string& method, const std::string& path,
                 const std::optional<nlohmann::json>& body = std::nullopt);
  // Polls GET /v1/jobs/{id} until the job is no longer running.
  nlohmann::json wait_for_job(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(120));

  HeadlessShell shell_;
  std::unique_ptr<Core> core_;
  std::uint16_t port_ = 0;
  std::string token_;
};

template <class T>
T run_on(App& app, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::use_future).get();
}


// The tiny image/text embedder installed as the default model.
void install_test_model();

}  // namespace tovimar::test
