// The local API as a client finds it: api.json, the token guard, the router's
// answers and the status route, over real loopback HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "api/jobs.hpp"
#include "api/server.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "log/log.hpp"
#include "library/sources.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::http_exchange;
using test::http_request;

struct Discovery {
  std::uint16_t port = 0;
  std::string token;
  json raw;
};

// Waits for api.json (written once the listener is bound) and reads it.
std::optional<Discovery> wait_for_discovery(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(file)) return std::nullopt;
  Discovery d;
  d.raw = json::parse(test::read_text(file));
  d.port = d.raw["port"].get<std::uint16_t>();
  d.token = d.raw["token"].get<std::string>();
  return d;
}

class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    core_ = start_core(shell_, {});
    auto d = wait_for_discovery(*data_dir() / "api.json");
    ASSERT_TRUE(d);
    api_ = *d;
  }
  void TearDown() override { stop_core(std::move(core_)); }

  std::optional<test::HttpAnswer> request(const std::string& method, const std::string& path,
                                          const std::string& headers) {
    return http_exchange(api_.port, http_request(method, path, headers), method == "HEAD");
  }
  std::string bearer() const { return "Authorization: Bearer " + api_.token + "\r\n"; }

  HeadlessShell shell_;
  std::unique_ptr<Core> core_;
  Discovery api_;
};

TEST_F(ApiServer, DiscoveryFileNamesPortAndToken) {
  fs::path file = *data_dir() / "api.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = test::read_text(file);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"port\": [0-9]+,\n  \"token\": \"[A-Za-z0-9_-]{43}\",\n"
                                                "  \"pid\": [0-9]+,\n  \"version\": \"[^\"]+\",\n"
                                                "  \"headless\": false\n\\}")))
      << text;
  EXPECT_EQ(api_.raw["pid"].get<int>(), ::getpid());
  EXPECT_FALSE(fs::exists(*data_dir() / "api.json.tmp"));

  // A second start publishes another port and another token.
  stop_core(std::move(core_));
  EXPECT_FALSE(fs::exists(file));
  core_ = start_core(shell_, StartOptions{.headless = true, .open_project = std::nullopt});
  auto second = wait_for_discovery(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, api_.token);
  EXPECT_TRUE(second->raw["headless"].get<bool>());
}

TEST_F(ApiServer, TokenGuardComesBeforeRouting) {
  const std::string token = api_.token;
  std::string changed = token;
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  const std::string refused = R"({"code":"unauthorized","error":"Unauthorized"})";
  struct Case {
    std::string name, method, path, headers;
    int status;
    std::string body;
  } cases[] = {
      {"no header", "GET", "/v1/status", "", 401, refused},
      {"lower-case scheme", "GET", "/v1/status", "Authorization: bearer " + token + "\r\n", 401, refused},
      {"two spaces", "GET", "/v1/status", "Authorization: Bearer  " + token + "\r\n", 401, refused},
      {"one byte changed", "GET", "/v1/status", "Authorization: Bearer " + changed + "\r\n", 401, refused},
      {"one more", "GET", "/v1/status", "Authorization: Bearer " + token + "x\r\n", 401, refused},
      {"one less", "GET", "/v1/status", "Authorization: Bearer " + token.substr(1) + "\r\n", 401, refused},
      {"non-ASCII byte", "GET", "/v1/status", "Authorization: Bearer " + token + "\xC3\xA9\r\n", 401, refused},
      {"origin null", "GET", "/v1/status", bearer() + "Origin: null\r\n", 403, refused},
      {"origin localhost", "GET", "/v1/status", bearer() + "Origin: http://localhost:3000\r\n", 403, refused},
      {"empty origin", "GET", "/v1/status", bearer() + "Origin:\r\n", 403, refused},
      {"unknown path without token", "GET", "/v1/nothing", "", 401, refused},
      {"wrong method without token", "DELETE", "/v1/status", "", 401, refused},
      {"unknown path", "GET", "/v1/nothing", bearer(), 404, ""},
      {"trailing slash", "GET", "/v1/status/", bearer(), 404, ""},
      {"wrong method", "DELETE", "/v1/status", bearer(), 405, ""},
      {"unknown job", "GET", "/v1/jobs/j123", bearer(), 404, R"({"code":"not_found","error":"No job with id j123"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = request(c.method, c.path, c.headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(a->header("allow"), "GET,HEAD");
    }
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(a->header("content-type"), "application/json");
    }
  }
}

TEST_F(ApiServer, StatusAnswersTheOverview) {
  ASSERT_TRUE(write_sources({"/media/a", "/media/b"}));
  auto a = request("GET", "/v1/status", bearer());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("content-type"), "application/json");
  EXPECT_EQ(a->body, R"({"folders":["/media/a","/media/b"],"headless":false,"installed_models":[],)"
                     R"("jobs":{"export":null,"index":null},"library":null,"model_id":"siglip-b16",)"
                     R"("version":"1.6.1"})");

  auto job = core_->app->state().jobs->create("index");
  ASSERT_TRUE(job);
  auto running = request("GET", "/v1/status", bearer());
  ASSERT_TRUE(running);
  auto j = json::parse(running->body);
  EXPECT_EQ(j["jobs"]["index"]["id"], *job);
  EXPECT_EQ(j["jobs"]["index"]["state"], "running");
  EXPECT_TRUE(j["jobs"]["export"].is_null());
  auto by_id = request("GET", "/v1/jobs/" + *job, bearer());
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->status, 200);
  EXPECT_EQ(json::parse(by_id->body)["kind"], "index");

  core_->app->state().jobs->finish(*job, json{{"videos", 1}});
  auto after = request("GET", "/v1/status", bearer());
  ASSERT_TRUE(after);
  EXPECT_TRUE(json::parse(after->body)["jobs"]["index"].is_null());

  auto head = request("HEAD", "/v1/status", bearer());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_NE(head->header("content-length"), "0");
}

TEST(ApiServerStart, UnwritableDataFolderLeavesTheAppRunning) {
  test::clear_app_dirs();
  // The data folder would have to live under a regular file.
  fs::path blocker = test::make_temp_dir("blocked") / "file";
  test::write_text(blocker, "x");
  std::string saved = std::getenv("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (blocker / "share").c_str(), 1);
  fs::path logs = test::make_temp_dir("logs");
  init_logging(logs);
  HeadlessShell shell;
  auto core = start_core(shell, {});
  std::string log;
  for (int i = 0; i < 500 && log.find("api server stopped: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = test::read_text(logs / "Tovimar.log");
  }
  EXPECT_EQ(*call_command(*core->app, "app_ready", json::object()), "Tovimar backend ready");
  stop_core(std::move(core));
  shutdown_logging();
  ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  EXPECT_FALSE(fs::exists(blocker / "share"));
  auto first = log.find("[ERROR][tovimar_lib::api::server] api server stopped: ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("api server stopped", log.find("api server stopped") + 1), std::string::npos);
  EXPECT_EQ(log.find("api listening"), std::string::npos);
}

// The application program of this build tree (tests/ sits beside it).
std::string program_path() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Tovimar").string();
}

TEST(ApiProgram, DiscoveryFileLivesAsLongAsTheProcess) {
  // The program opens its window on a display of its own.
  test::Xvfb display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb is not available";
  test::clear_app_dirs();
  fs::path file = *ensure_data_dir() / "api.json";
  std::string program = program_path();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  auto d = wait_for_discovery(file);
  ASSERT_TRUE(d);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(d->raw["pid"].get<int>(), pid);
  auto a = http_exchange(d->port, http_request("GET", "/v1/status", "Authorization: Bearer " + d->token + "\r\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tovimar
