/*
 * Applies the server's rules to a request head, around Beast's parser. `prepare_head_parser` must
 * run before parsing starts; the other functions judge its error or the fields and target it
 * produced.
 */
#include "net/request_head.hpp"

#include <iterator>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace tovimar::http {

namespace beast = boost::beast;

void prepare_head_parser(HeadParser& parser, std::uint32_t header_limit) {
  parser.header_limit(header_limit);
  // Beast's parser has a default body limit of its own, which would refuse large uploads before a
  // handler could apply its limit.
  parser.body_limit(boost::none);
}

bool is_parse_error(const boost::system::error_code& ec) {
  // Beast's HTTP errors share one category, so any of them serves for the comparison. Socket
  // errors and timeouts belong to others and give false.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

std::optional<bhttp::status> refused_framing(const bhttp::fields& h) {
  auto [first, last] = h.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return std::nullopt;
  // A second Transfer-Encoding line is refused even if both say "chunked"; a single "gzip,
  // chunked" fails the comparison below.
  if (std::next(first) != last) return bhttp::status::not_implemented;
  std::string_view coding = first->value();
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  if (!beast::iequals(coding, "chunked")) return bhttp::status::not_implemented;
  if (h.find(bhttp::field::content_length) != h.end()) return bhttp::status::bad_request;
  return std::nullopt;
}

bool split_target(std::string_view target, std::string& path, std::string& query) {
  if (target.empty()) return false;
  if (target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  return true;
}

}  // namespace tovimar::http
