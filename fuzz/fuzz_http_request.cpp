// Request bytes as the HTTP server reads them off a connection, pipelined
// requests included: the head parser with the server's settings, the framing
// refusals, the target split, the path segments and the body read under a limit
// (by length or chunked).
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/file_sender.hpp"
#include "net/message.hpp"
#include "net/request_head.hpp"
#include "net/router.hpp"

namespace {

namespace http = tovimar::http;
namespace bhttp = boost::beast::http;

// Puts bytes into a parser until `done` or the bytes run out; false on a failure
// of the bytes themselves or when more would be needed.
template <class Parser, class Done>
bool feed(Parser& p, std::string_view& rest, Done done) {
  while (!done()) {
    if (rest.empty()) return false;
    boost::system::error_code ec;
    std::size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      if (used == 0) return false;
      continue;
    }
    if (ec) {
      (void)http::is_parse_error(ec);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    http::HeadParser head;
    http::prepare_head_parser(head, 4096);
    if (!feed(head, rest, [&] { return head.is_header_done(); })) return 0;
    const auto& h = head.get();
    if (http::refused_framing(h)) return 0;
    http::Request req;
    req.method = h.method();
    req.target = std::string(h.target());
    req.headers = static_cast<const bhttp::fields&>(h);
    if (!http::split_target(req.target, req.path, req.query)) return 0;
    for (auto segment : http::split_path(req.path)) (void)http::percent_decode_segment(segment);
    if (auto range = req.header("Range")) (void)http::evaluate_range(*range, 1000);
    if (auto since = req.header("If-Modified-Since")) (void)http::parse_http_date(*since);
    if (head.is_done()) continue;
    bhttp::request_parser<bhttp::string_body> body(std::move(head));
    body.body_limit(1024);
    if (!feed(body, rest, [&] { return body.is_done(); })) return 0;
  }
  return 0;
}
