/*
 * Starts a whole core for each test and talks to it over its own HTTP API. SetUp takes the port
 * and token from api.json once that file appears, and call() puts both into its request.
 * wait_for_job() repeats call() until the job's state is something other than "running".
 */
#include "support/api_fixture.hpp"

#include <thread>

#include "platform/base_dirs.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;


void install_test_model() { make_dual_encoder(*data_dir() / "models" / "siglip-b16"); }

void ApiRoutes::SetUp() {
  // Must come before the start: an api.json left from an earlier run would end the wait below at
  // once, with an old port and token.
  clear_app_dirs();
  core_ = start_core(shell_, {});
  const fs::path file = *data_dir() / "api.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }, std::chrono::seconds(30)));
  auto d = nlohmann::json::parse(read_text(file));
  port_ = d["port"].get<std::uint16_t>();
  token_ = d["token"].get<std::string>();
}

void ApiRoutes::TearDown() { stop_core(std::move(core_)); }

ApiAnswer ApiRoutes::call(const std::string& method, const std::string& path,
                          const std::optional<nlohmann::json>& body) {
  std::string headers = "Authorization: Bearer " + token_ + "\r\n";
  std::string text;
  if (body) {
    headers += "Content-Type: application/json\r\n";
    text = body->dump();
  }
  auto a = http_exchange(port_, http_request(method, path, headers, text), method == "HEAD");
  EXPECT_TRUE(a) << method << " " << path;
  if (!a) return {};
  return ApiAnswer{a->status, a->header("content-type"), a->body};
}

nlohmann::json ApiRoutes::wait_for_job(const std::string& id, std::chrono::seconds limit) {
  nlohmann::json job;
  bool ended = eventually(
      [&] {
        job = call("GET", "/v1/jobs/" + id).json();
        // An unparseable body is not an object, so polling goes on; an object without "state",
        // such as an error answer, ends the wait.
        return job.is_object() && job.value("state", "") != "running";
      },
      limit);
  EXPECT_TRUE(ended) << job.dump();
  return job;
}

}  // namespace tovimar::test
