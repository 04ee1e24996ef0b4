/*
 * Matches a request path against a table of patterns and runs the handler found. Patterns and
 * paths go through the same `split_path`, and `match` compares the pieces while they are still
 * percent-encoded. Only the placeholder values of the chosen route are decoded, so an encoded
 * slash cannot change which route is taken. Routes must all be added before dispatching begins,
 * because `dispatch` holds pointers into the table while a handler runs.
 */
#include "net/router.hpp"

#include <fmt/format.h>

namespace tovimar::http {

// The pieces are views into `path`, which must outlive them. Empty pieces are kept: "/a/" gives
// {"a", ""} and so differs from "/a".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The lead byte tells how many continuation bytes follow, and each adds six bits. C3 A9 gives n =
// 1 and cp = 3, then 3 * 64 + 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

Result<std::string> percent_decode_segment(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // A "%" without two hex digits after it stays as it is. "%41" becomes 4 * 16 + 1 = 65, "A";
    // decoding happens once, so "%2541" gives "%41".
    if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2])));
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  // Checked on the decoded bytes, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!valid_utf8(out)) return fail("invalid utf-8 sequence in path segment");
  // A NUL would end the text early wherever it becomes a file name.
  if (out.find('\0') != std::string::npos) return fail("NUL byte in path segment");
  return out;
}

void Router::add(bhttp::verb method, std::string_view pattern, Handler handler) {
  Route r{method, {}, std::move(handler)};
  for (auto s : split_path(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

// Literal pieces must be equal byte for byte, case included. `params` may be null when only the
// answer matters; otherwise it receives the raw placeholder values, in pattern order.
bool Router::match(const Route& r, const std::vector<std::string_view>& segs, std::vector<std::string>* params) {
  if (r.segments.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = r.segments[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      if (params) params->emplace_back(segs[i]);
    } else if (p != segs[i]) {
      return false;
    }
  }
  return true;
}

std::string Router::allow_header(std::string_view path) const {
  auto segs = split_path(path);
  std::string allow;
  auto add = [&](std::string_view m) {
    if (!allow.empty()) allow += ',';
    allow += m;
  };
  for (const auto& r : routes_) {
    if (!match(r, segs, nullptr)) continue;
    add(bhttp::to_string(r.method));
    if (r.method == bhttp::verb::get) add("HEAD");
  }
  return allow;
}

asio::awaitable<Response> Router::dispatch(Request& req) const {
  auto segs = split_path(req.path);
  const Route* found = nullptr;
  const Route* get_route = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    if (!match(r, segs, nullptr)) continue;
    path_known = true;
    if (r.method == req.method) {
      found = &r;
      // The first route registered for the path and method wins, so a specific pattern must be
      // added before a placeholder that also covers it.
      break;
    }
    if (r.method == bhttp::verb::get && !get_route) get_route = &r;
  }
  // A HEAD route registered for the path takes precedence; the first matching GET route is only
  // the fallback.
  if (!found && req.method == bhttp::verb::head) found = get_route;
  if (!path_known) co_return empty_response(bhttp::status::not_found);
  if (!found) {
    Response res = empty_response(bhttp::status::method_not_allowed);
    res.headers.set(bhttp::field::allow, allow_header(req.path));
    co_return res;
  }
  std::vector<std::string> raw;
  // The search passed no `params`, so the winner is matched again to collect its values.
  match(*found, segs, &raw);
  // Drops values from an earlier dispatch of the same request, so positions still agree with the
  // pattern.
  req.params.clear();
  for (const auto& p : raw) {
    auto decoded = percent_decode_segment(p);
    // One bad value answers 400 for the request, and the handler does not run.
    if (!decoded)
      co_return text_response(bhttp::status::bad_request, "text/plain; charset=utf-8",
                              fmt::format("Invalid URL: {}", decoded.error()));
    req.params.push_back(std::move(*decoded));
  }
  co_return co_await found->handler(req);
}

Handler router_handler(std::shared_ptr<const Router> router) {
  // The captured pointer keeps the router alive as long as the handler exists.
  return [router](Request& req) -> asio::awaitable<Response> { co_return co_await router->dispatch(req); };
}

}  // namespace tovimar::http
