/*
 * Sets up and runs the loopback API server. The server task finds the data folder, binds a socket,
 * makes a fresh token, wraps the route table in the token guard, writes port and token to the
 * discovery file, and then serves. The order matters: the port is known only after binding, and
 * the file must carry the same token the guard checks. That token sits in one constant state,
 * which the guard reads on each request.
 */
#include "api/server.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "api/error.hpp"
#include "api/jobs.hpp"
#include "api/routes/cut.hpp"
#include "api/routes/export.hpp"
#include "api/routes/people_places.hpp"
#include "api/routes/projects.hpp"
#include "api/routes/search.hpp"
#include "api/routes/sources.hpp"
#include "api/status.hpp"
#include "log/log.hpp"
#include "build_config.hpp"
#include "net/server.hpp"
#include "platform/base_dirs.hpp"

namespace tovimar::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view api_server_log_target = "tovimar_lib::api::server";

using http::bhttp::status;
using http::bhttp::verb;

// The guard's refusal: the error form without a job id.
http::Response unauthorized(status s) {
  return api_error_into_response(ApiError{"Unauthorized", std::nullopt, "unauthorized", static_cast<int>(s)});
}

// The token a request presents: the rest of the first Authorization value after
// "Bearer ", when that value is all visible ASCII or tabs; otherwise empty.
std::string_view presented_token(const http::Request& req) {
  auto value = req.header("Authorization");
  if (!value) return {};
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return {};
  }
  // The match is exact, case and single space included: "Bearer abc" yields "abc", while "bearer
  // abc" yields an empty token.
  constexpr std::string_view scheme = "Bearer ";
  if (!value->starts_with(scheme)) return {};
  return value->substr(scheme.size());
}

}  // namespace

std::string base64url_no_pad(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters per three bytes, rounded up: 32 bytes give (32 * 4 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first, because a negative char would sign-extend and
    // overwrite the higher bytes in the OR.
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, the second padded with four zero bits: 0xFF gives the
  // indexes 63 and 48, so "_w".
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string make_api_token() {
  std::string bytes(32, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may deliver fewer bytes than asked for, so the next one continues at `filled`; one
    // interrupted by a signal is repeated.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("no random bytes from the system: {}", std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return base64url_no_pad(bytes);
}

bool token_matches(std::string_view presented, std::string_view token) {
  // The loop below indexes both texts by the token's length, so unequal lengths must leave here.
  if (presented.size() != token.size()) return false;
  // Differences gather in `diff` instead of ending the loop, so the time taken does not tell where
  // the first mismatch lies; volatile keeps the compiler from adding an early exit. 'a' against
  // 'b' leaves 3, which later equal bytes cannot clear.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff = diff | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(token[i]));
  return diff == 0;
}

http::Handler require_api_token(std::shared_ptr<const ApiState> state, http::Handler inner) {
  // The captures live in the lambda, not in the coroutine frame, so the returned handler must
  // outlive every request it has started.
  return [state = std::move(state), inner = std::move(inner)](http::Request& req) -> asio::awaitable<http::Response> {
    // A page in a browser sends Origin; programs on this machine do not.
    if (req.has_header("Origin")) co_return unauthorized(status::forbidden);
    if (!token_matches(presented_token(req), state->token)) co_return unauthorized(status::unauthorized);
    co_return co_await inner(req);
  };
}

std::shared_ptr<const http::Router> api_router(std::shared_ptr<const ApiState> state) {
  auto r = std::make_shared<http::Router>();
  const auto& services = state->services;
  const bool headless = services && services->headless;
  std::shared_ptr<const JobRegistry> jobs = services ? services->events.jobs : nullptr;
  r->add(verb::get, "/v1/status", [headless, jobs, services](http::Request&) -> asio::awaitable<http::Response> {
    co_return api_result_into_response(co_await api_status(headless, jobs.get(), services.get()));
  });
  // Without services only the status and job routes exist; the search route also needs `search` to
  // be set, since its handler dereferences it.
  if (services) {
    add_source_routes(*r, services);
    if (services->search) add_search_routes(*r, services->search);
    add_cut_routes(*r, services);
    add_project_routes(*r, services);
    add_export_routes(*r, services);
    add_people_places_routes(*r, services);
  }
  r->add(verb::get, "/v1/jobs/{id}", [jobs](http::Request& req) -> asio::awaitable<http::Response> {
    co_return api_result_into_response(api_get_job(jobs.get(), req.params.at(0)));
  });
  return r;
}

asio::awaitable<void> api_server_task(asio::any_io_executor executor, std::shared_ptr<const ApiServices> services,
                                      DiscoveryFile& discovery_file) {
  auto stopped = [](std::string_view why) { log_error(api_server_log_target, "api server stopped: {}", why); };
  auto dir = data_dir();
  if (!dir) {
    stopped("the application data folder cannot be determined (HOME is not set)");
    co_return;
  }
  auto acceptor = http::listen_tcp(executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
  if (!acceptor) {
    stopped(acceptor.error().message());
    co_return;
  }
  boost::system::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) {
    stopped(ec.message());
    co_return;
  }
  // Read before `services` is moved into the state below, which leaves the pointer empty.
  const bool headless = services && services->headless;
  auto state = std::make_shared<const ApiState>(ApiState{make_api_token(), std::move(services)});
  http::Handler handler = require_api_token(state, http::router_handler(api_router(state)));
  ApiDiscovery discovery{local.port(), state->token, static_cast<std::uint32_t>(::getpid()), build::version,
                         headless};
  // Written only once the socket is bound, so the file names a real port. If writing fails the
  // server does not start, as clients could not learn the token.
  if (auto written = discovery_file.write(*dir, discovery); !written) {
    stopped(written.error());
    co_return;  // the acceptor closes with the frame
  }
  log_info(api_server_log_target, "api listening on 127.0.0.1:{}", local.port());
  http::ServerLimits limits;
  limits.body_limit = api_body_limit;
  // Every client of a loopback server shares one address: only the total cap applies.
  limits.max_connections_per_peer = 0;
  auto served = co_await http::serve(std::move(*acceptor), std::move(handler), limits);
  if (!served) stopped(served.error());
}

}  // namespace tovimar::api
