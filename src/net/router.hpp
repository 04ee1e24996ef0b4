#pragma once
// Exact routing by path, then by method. Paths match segment by segment (a
// trailing slash makes another path); "{name}" matches one non-empty segment,
// handed to the handler percent-decoded in Request::params. A HEAD request runs
// the path's GET handler (the server leaves the body out).
#include <memory>
#include <string>
#include <vector>

#include "net/message.hpp"

namespace tovimar::http {

class Router {
 public:
  void add(bhttp::verb method, std::string_view pattern, Handler handler);

  // Runs the route's handler; a path outside the table gets 404 with an empty
  // body, a known path with another method 405 with an empty body and `Allow`.
  asio::awaitable<Response> dispatch(Request& req) const;

  // The methods of a path in registration order, a GET followed by HEAD ("GET,HEAD,POST").
  std::string allow_header(std::string_view path) const;

 private:
  struct Route {
    bhttp::verb method;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool match(const Route& r, const std::vector<std::string_view>& segs, std::vector<std::string>* params);

  std::vector<Route> routes_;
};

// A router as a handler (shared, immutable once built).
Handler router_handler(std::shared_ptr<const Router> router);

// Splits "/a/b" into {"a", "b"}; "/" gives {""}.
std::vector<std::string_view> split_path(std::string_view path);

// Percent-decodes a path segment; fails when the result is not valid UTF-8.
Result<std::string> percent_decode_segment(std::string_view segment);

}  // namespace tovimar::http
