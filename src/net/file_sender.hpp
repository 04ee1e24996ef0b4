#pragma once
// Answers one file for a GET or HEAD request: a single byte range, the
// validators If-Modified-Since and If-Unmodified-Since against the file's
// modification time, and a content type from the file's extension. The body
// is streamed by the server in pieces of 64 KiB; HEAD reads nothing of it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/message.hpp"

namespace tovimar::http {

asio::awaitable<Response> send_file(const Request& req, const std::filesystem::path& path);

// Which resolved paths (absolute, no links, no "." or "..") a server may send.
using PathScope = std::function<bool(const std::filesystem::path& resolved)>;

// Why a file was not sent: nothing (or no plain file) is there, or what is there
// resolves to a place outside the scope.
struct ScopeRefusal {
  bool outside = false;
  std::filesystem::path resolved;  // when outside
};

// The path with every link resolved, when it names a plain file that the scope
// admits. Blocking: it reads the file system.
std::expected<std::filesystem::path, ScopeRefusal> resolve_in_scope(const std::filesystem::path& path,
                                                                    const PathScope& scope);

// A plain file of the scope, opened as `send_file_in_scope` opens it, for a
// reader that is not this process: a child program reads the very file that
// was checked through `/proc/<pid>/fd/<n>`, whatever is put at its path later.
struct ScopedFile {
  std::shared_ptr<int> fd;  // closed with its last copy
  std::filesystem::path resolved;
  std::uint64_t size = 0;
  std::string proc_path() const;
};
// Blocking: it reads the file system.
std::expected<ScopedFile, ScopeRefusal> open_in_scope(const std::filesystem::path& path, const PathScope& scope);

// Sends a file only when its path, with every link resolved at this moment, lies
// in the scope. The resolved path is what gets opened, without following a link,
// so a link put in place of the file (or of a folder on its way) after the check
// does not lead the answer elsewhere. A method other than GET or HEAD is answered
// 405 as by `send_file`; a file that cannot be read for lack of permission, 404.
asio::awaitable<std::expected<Response, ScopeRefusal>> send_file_in_scope(const Request& req,
                                                                         const std::filesystem::path& path,
                                                                         const PathScope& scope);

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
