#pragma once
// Answers one file for a GET or HEAD request: a single byte range, the
// validators If-Modified-Since and If-Unmodified-Since against the file's
// modification time, and a content type from the file's extension. The body
// is streamed by the server in pieces of 64 KiB; HEAD reads nothing of it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/message.hpp"

namespace tovimar::http {

asio::awaitable<Response> send_file(const Request& req, const std::filesystem::path& path);

// The media type for a file name's extension (case-insensitive); "application/octet-stream" otherwise.
std::string_view media_type_for(const std::filesystem::path& path);

// HTTP dates: written as IMF-fixdate; read in that form and the two obsolete forms of RFC 9110.
std::string format_http_date(std::chrono::sys_seconds t);
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// A parsed `Range` value against a file size.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeOutcome { absent, one, unsatisfiable, multiple };
struct RangeAnswer {
  RangeOutcome outcome = RangeOutcome::absent;
  ByteRange range;
};
RangeAnswer evaluate_range(std::string_view value, std::uint64_t size);

}  // namespace tovimar::http
