#pragma once
// Blocking HTTP(S) GET and POST requests that stream the answer body to a callback (libcurl).
// Call it from the blocking pool, never from a runtime thread.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

struct HttpGetOptions {
  std::chrono::seconds connect_timeout{0};  // 0: the library's default
  std::chrono::seconds stall_timeout{0};    // longest wait for more data; 0: none
  std::chrono::seconds total_timeout{0};    // whole request; 0: none
  std::vector<std::string> headers;         // "Name: value"
  bool follow_redirects = true;
};

struct HttpGetAnswer {
  long status = 0;
  std::string reason;           // the status line's reason phrase, or the standard one
  bool stopped = false;         // the chunk callback asked to stop
  std::string status_text() const;  // "404 Not Found"
};

// Called with each body chunk as it arrives, once the final answer's status is known;
// answer false to stop the transfer (the answer then has `stopped`).
using HttpChunkFn = std::function<bool(long status, std::string_view chunk)>;

// Fails only when the request cannot be made or the transfer breaks (the client's error text).
Result<HttpGetAnswer> http_get(const std::string& url, const HttpGetOptions& options, const HttpChunkFn& on_chunk);
// The same with a POST of `body` (the content type goes in the options' headers).
Result<HttpGetAnswer> http_post(const std::string& url, std::string_view body, const HttpGetOptions& options,
                                const HttpChunkFn& on_chunk);

}  // namespace tovimar
