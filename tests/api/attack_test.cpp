// An outside program attacking the local API of the running application: no
// token, a wrong one, the token in the query, an Origin header, oversized and
// malformed bodies, slow clients and thousands of requests over many
// connections. No route may answer without the token, the program must live
// through it, and its open descriptors must come back to where they were.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/api_fixture.hpp"
#include "support/loopback_http.hpp"
#include "platform/base_dirs.hpp"
#include "support/test_env.hpp"
#include "support/xvfb.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn, so the application
// starts with the environment of this process.
extern char** environ;

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test::HttpConnection;

// Every request names its length, an empty body's too.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "") {
  // Content-Length goes straight after the caller's headers, so each header line passed in has to
  // end in \r\n itself. A body of "{}" adds "Content-Length: 2", an empty one "Content-Length: 0".
  return test::http_request(method, target, headers + "Content-Length: " + std::to_string(body.size()) + "\r\n", body,
                            false);
}

// The program's open sockets.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  // The error_code forms end the loop instead of throwing when the process goes away: the count so
  // far is returned, 0 if the directory could not be opened.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec: a descriptor closed between the listing and the reading of its link
    // gives an empty path and is not counted, while the walk goes on.
    std::error_code link_ec;
    // Connections are sockets; the files the program opens on its own meanwhile (the
    // store's reader connections, the model runtime's and the window runtime's files)
    // say nothing of connections let go.
    if (fs::read_symlink(it->path(), link_ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Every descriptor with its target, sockets or not, for the message of a failed count.
std::string descriptor_list(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    out += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  return out;
}

// An answer's status (0 for none), its body kept when asked for.
int status_of(const std::optional<test::HttpAnswer>& answer, std::string* body = nullptr) {
  // 0 is no HTTP status, so a dropped connection cannot pass for an expected answer. The caller's
  // body string stays as it was.
  if (!answer) return 0;
  if (body) *body = answer->body;
  return answer->status;
}

bool alive(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child is still running, its pid once it has ended and
  // -1 on an error, so a tidy exit counts as not alive too.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Starts the real program as a child on a virtual display and learns its port and token from the
// file it writes, as any local client would. Each test gets its own process.
class Attack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves the test body out, but TearDown still runs and finds pid_ at 0.
    if (!display_.ok()) GTEST_SKIP() << "Xvfb is not available";
    // Has to come before the spawn: an api.json left by an earlier run would end the wait below at
    // once, with an old port and token.
    test::clear_app_dirs();
    // The program lies one directory above the test's own: /build/tests/api_tests leads to
    // /build/Tovimar.
    std::string program = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Tovimar").string();
    // argv wants writable char pointers and a closing null, hence a non-const string and data().
    char* argv[] = {program.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const fs::path file = *data_dir() / "api.json";
    // The file's appearance is the sign that the API is ready; a slow start may take up to a
    // minute.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(file); }, std::chrono::seconds(60)));
    auto d = json::parse(test::read_text(file));
    port_ = d["port"];
    token_ = d["token"];
  }
  void TearDown() override {
    // kill with pid 0 would signal the whole process group, this test included.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting without WNOHANG collects the child, so no program is left running beside the next
    // test.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // One request on a connection of its own, closed on return. 0 stands for a failed send as well
  // as for no answer. The reader is told of HEAD because such an answer may name a length and
  // still bring no body.
  int exchange(const std::string& bytes, std::string* body = nullptr) {
    HttpConnection c(port_);
    if (!c.send(bytes)) return 0;
    return status_of(c.read(bytes.starts_with("HEAD ")), body);
  }
  std::string bearer() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  // A member, so it is up before SetUp spawns the program and goes down after TearDown has
  // collected it.
  test::Xvfb display_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(Attack, NoRouteAnswersWithoutTheTokenAndNothingLeaks) {
  const std::string json_type = "Content-Type: application/json\r\n";
  // Warm up every route that opens something lazily, then count.
  for (auto path : {"/v1/status", "/v1/sources", "/v1/projects"}) EXPECT_EQ(exchange(request("GET", path, bearer())), 200);
  // The answers of these two are not checked; they are sent for what they make the program open,
  // which would otherwise count as growth later.
  exchange(request("POST", "/v1/search", bearer() + json_type, R"({"query":"red car"})"));
  exchange(request("POST", "/v1/cut", bearer() + json_type, R"({"script":"red car"})"));
  // Gives the program time to close its ends of the warm-up connections, which would otherwise
  // raise the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t baseline = open_descriptors(pid_);

  // The last rows name an unknown path, methods other than the listed ones and a trailing slash.
  // They too must be refused for the token and not with 404 or 405, so the check has to come
  // before the routing.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v1/status"},      {"GET", "/v1/sources"},       {"POST", "/v1/sources"},
      {"DELETE", "/v1/sources"},  {"POST", "/v1/search"},       {"GET", "/v1/people"},
      {"GET", "/v1/people/p1/clips"}, {"GET", "/v1/places"},    {"POST", "/v1/cut"},
      {"GET", "/v1/projects"},    {"POST", "/v1/projects"},     {"POST", "/v1/open"},
      {"POST", "/v1/export/mp4"}, {"POST", "/v1/export/nle"},   {"GET", "/v1/jobs/j1"},
      {"GET", "/nothing"},        {"PUT", "/v1/status"},        {"HEAD", "/v1/status"},
      {"OPTIONS", "/v1/sources"}, {"GET", "/v1/status/"},
  };
  std::string wrong = token_;
  // Changes one character and keeps the length: "Qxyz" becomes "Axyz", "Axyz" becomes "Bxyz". The
  // refusal then cannot rest on the length.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // Carries members for several routes at once.
  const std::string body = R"({"path":"/tmp","query":"xx","script":"x","name":"n","draft":{"scenes":[]}})";
  // The 403 for an Origin header is expected to have this same body; just the status differs.
  const std::string refused = R"({"code":"unauthorized","error":"Unauthorized"})";
  // Each probe changes one thing about an otherwise good request. In "second header" the right
  // token follows a wrong one and must not count; in "origin" the token is right and the Origin
  // header alone causes the refusal.
  struct Probe {
    const char* name;
    std::string query, headers;
    int status;
  } probes[] = {
      {"no token", "", json_type, 401},
      {"wrong token", "", "Authorization: Bearer " + wrong + "\r\n" + json_type, 401},
      {"token in the query", "?token=" + token_ + "&access_token=" + token_, json_type, 401},
      {"basic scheme", "", "Authorization: Basic " + token_ + "\r\n" + json_type, 401},
      {"second header", "", "Authorization: Bearer x\r\n" + bearer() + json_type, 401},
      {"origin", "", bearer() + "Origin: http://127.0.0.1\r\n" + json_type, 403},
  };
  // 20 routes by 6 probes make 120 requests, each on a new connection.
  for (const auto& [method, path] : routes) {
    for (const auto& p : probes) {
      std::string answer;
      int status = exchange(request(method, path + p.query, p.headers, method == "HEAD" ? "" : body), &answer);
      EXPECT_EQ(status, p.status) << p.name << " " << method << " " << path;
      if (method != "HEAD") EXPECT_EQ(answer, refused) << p.name << " " << method << " " << path;
    }
  }

  // Bodies: oversized, malformed, not JSON, a lying length; then slow clients.
  const std::string big(1048577, ' ');
  // 1048577 bytes is 1 MiB plus one.
  EXPECT_EQ(exchange(request("POST", "/v1/cut", bearer() + json_type, big)), 413);
  EXPECT_EQ(exchange(request("POST", "/v1/cut", bearer() + json_type, "{\"script\":")), 400);
  EXPECT_GE(exchange(request("POST", "/v1/cut", bearer() + json_type, std::string(200, '['))), 400);
  EXPECT_EQ(exchange(request("POST", "/v1/cut", bearer() + "Content-Type: text/plain\r\n", "{}")), 415);
  // The text holds the escape for a zero character, not a raw zero byte, so it is legal JSON and
  // the path's value is what gets refused.
  EXPECT_EQ(exchange(request("POST", "/v1/sources", bearer() + json_type, "{\"path\":\"\\u0000\"}")), 400);
  {
    HttpConnection lying(port_);
    // Promises 100 bytes, sends 2 and hangs up. No answer is read; the later checks show whether
    // the program got over it.
    lying.send("POST /v1/cut HTTP/1.1\r\nHost: x\r\n" + bearer() + json_type + "Content-Length: 100\r\n\r\n{}");
    lying.close();
  }
  // The explicit length 5 keeps the closing zero byte, at which a plain literal would end.
  for (const std::string garbage : {std::string("\x16\x03\x01\x02\x00", 5) + std::string(300, 'A') + "\r\n\r\n",
                                    std::string("GET /v1/status HTTP/1.1\r\n") + std::string(70000, 'X') + "\r\n\r\n",
                                    std::string("GET\r\n\r\n")}) {
    HttpConnection c(port_);
    c.send(garbage);
    // Closing without an answer gives 0 and is accepted as well as an error status.
    EXPECT_NE(status_of(c.read(false, std::chrono::seconds(3))), 200);
  }
  std::vector<std::unique_ptr<HttpConnection>> slow;
  // Odd connections stop inside a header name, even ones after 5 of the 10 promised body bytes.
  // All 64 stay open through the flood, until slow is cleared.
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    slow.back()->send(i % 2 ? "GET /v1/status HTTP/1.1\r\nAuthor" : "POST /v1/cut HTTP/1.1\r\n" + bearer() + json_type +
                                                                        "Content-Length: 10\r\n\r\n{\"scr");
  }
  EXPECT_EQ(exchange(request("GET", "/v1/status", bearer())), 200) << "slow clients hold the server";

  // The flood: keep-alive connections in parallel, half with the token.
  std::atomic<int> good{0}, refused_ok{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      HttpConnection c(port_);
      const bool authorised = t % 2 == 0;
      const std::string one = request("GET", "/v1/status", authorised ? bearer() : "Authorization: Bearer nope\r\n");
      for (int i = 0; i < 150; ++i) {
        int status = c.send(one) ? status_of(c.read()) : 0;
        if (status == 200 && authorised) ++good;
        else if (status == 401 && !authorised) ++refused_ok;
        else ++other;
      }
    });
  }
  // Unlike the 16 threads above, these open a new connection for each request, 1200 in all.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        int status = exchange(request("GET", "/v1/sources", "Authorization: Bearer nope\r\n"));
        if (status == 401) ++refused_ok;
        else ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 150);
  // 8 threads of 150 on kept connections and 8 of 150 on new ones, 2400 refusals.
  EXPECT_EQ(refused_ok.load(), 8 * 150 + 8 * 150);
  EXPECT_EQ(other.load(), 0);

  // The program lives on, answers, and lets every connection go.
  slow.clear();
  ASSERT_TRUE(alive(pid_));
  EXPECT_EQ(exchange(request("GET", "/v1/status", bearer())), 200);
  std::size_t now = 0;
  // The program closes its ends in its own time, so the count is repeated for up to 20 s, with
  // room for two more sockets than before. now keeps the last count for the message.
  EXPECT_TRUE(test::eventually([&] { return (now = open_descriptors(pid_)) <= baseline + 2; },
                               std::chrono::seconds(20)))
      << "descriptors: " << baseline << " before, " << now << " after\n" << descriptor_list(pid_);
  // Asked again because a program that had ended would show no sockets and so pass the count.
  EXPECT_TRUE(alive(pid_));
}

}  // namespace
}  // namespace tovimar
