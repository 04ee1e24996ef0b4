#pragma once
// How the server reads the head of a request: the parser's settings, the
// framing it refuses and the split of the target into path and query. Kept
// apart from the connection loop so the same code can be driven from bytes alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

namespace tovimar::http {

namespace bhttp = boost::beast::http;

using HeadParser = bhttp::request_parser<bhttp::empty_body>;

// A fresh head parser: `header_limit` bytes of request line and fields, no
// limit of its own on the body (the handler's read applies one).
void prepare_head_parser(HeadParser& parser, std::uint32_t header_limit);

// True for a failure of the request's own bytes (answered 400 or 431), false
// for a connection that ended or went quiet.
bool is_parse_error(const boost::system::error_code& ec);

// A request body framed by anything but plain `chunked` (or by `chunked` and a
// length at once) cannot be read safely: its end, and so the next request's start,
// would be guessed. Answers the refusal, or nothing for a framing that is sound.
std::optional<bhttp::status> refused_framing(const bhttp::fields& h);

// Splits the request target into its path and query (origin or absolute form);
// false for a target of neither form.
bool split_target(std::string_view target, std::string& path, std::string& query);

}  // namespace tovimar::http
