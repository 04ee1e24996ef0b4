#pragma once
// The local API: a loopback HTTP server on a port the system picks, found by
// other programs of the user through `api.json` in the data folder (port and a
// fresh bearer token, mode 0600), with every request passing the token guard.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/discovery.hpp"
#include "api/services.hpp"
#include "net/router.hpp"
#include "util/result.hpp"


namespace tovimar::api {

// Shared by every request of one server run; never changes.
struct ApiState {
  std::string token;  // 43 characters of URL-safe Base64
  std::shared_ptr<const ApiServices> services;  // what the routes reach of the application
};

inline constexpr std::size_t api_body_limit = 1048576;

// 32 random bytes from the system, URL-safe Base64 without padding.
std::string make_api_token();
std::string base64url_no_pad(std::string_view bytes);

// True when the presented token has the token's length and every byte equal,
// compared all the way through.
bool token_matches(std::string_view presented, std::string_view token);

// Refuses a request with an Origin header (403) or without the run's bearer
// token (401), before any routing; passes every other request on unchanged.
http::Handler require_api_token(std::shared_ptr<const ApiState> state, http::Handler inner);

// The route table of the local API.
std::shared_ptr<const http::Router> api_router(std::shared_ptr<const ApiState> state);

// The server task: bind, token, api.json, serve until the process ends. A
// failing step is logged ("api server stopped: {}") and ends the task.
boost::asio::awaitable<void> api_server_task(boost::asio::any_io_executor executor,
                                             std::shared_ptr<const ApiServices> services, DiscoveryFile& discovery);

}  // namespace tovimar::api
