/*
 * Runs a libcurl transfer to its end on the calling thread and hands body bytes to the caller's
 * callback as they arrive. `http_get` and `http_post` differ only in the body pointer they give
 * `perform`, which makes a fresh handle for each request, so no connection or cookie carries over.
 * A `Transfer` on the stack of `perform` links the C callbacks with the result: `on_header` leaves
 * the reason phrase there, `on_body` the wish to stop. Both are read once `curl_easy_perform` has
 * returned.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "build_config.hpp"

namespace tovimar {

namespace {

// Fallback for an answer whose status line has no phrase, as in HTTP/2. A code outside the table
// gives an empty text, and `status_text` then shows the bare number.
std::string standard_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// State that both callbacks reach through their `user` pointer. It borrows the handle and the
// callback, so it must not outlive the `perform` call that fills it.
struct Transfer {
  CURL* curl = nullptr;
  const HttpChunkFn* on_chunk = nullptr;
  std::string reason;
  bool stopped = false;
};

// libcurl calls this once for each header line, of every answer in a redirect chain. Clearing the
// phrase at each status line keeps that of a 302 from being reported with the final 200.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new answer begins (redirects, 100 Continue).
    t->reason.clear();
    auto sp1 = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 put the phrase at 13. "HTTP/2 200"
    // followed by a space and the line end leaves nothing after trimming, so the standard phrase
    // is used.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.remove_suffix(1);
      t->reason = std::string(r);
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // A count other than the one offered makes libcurl abort with CURLE_WRITE_ERROR. `stopped` is
  // what lets `perform` tell this wish from a real failure.
  if (!(*t->on_chunk)(status, std::string_view(data, size * count))) {
    t->stopped = true;
    return 0;  // ends the transfer with a write error
  }
  return size * count;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Status 404 with its phrase gives "404 Not Found"; an unlisted 299 without one gives "299".
std::string HttpGetAnswer::status_text() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

// One request; a POST when `post_body` is given.
Result<HttpGetAnswer> perform(const std::string& url, const std::string_view* post_body, const HttpGetOptions& options,
                              const HttpChunkFn& on_chunk) {
  static std::once_flag init;
  // Global setup must come before the first handle; threads arriving together wait here until it
  // is done.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("could not create an HTTP client");
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& h : options.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return fail("could not create an HTTP client");
    (void)headers.release();
    // The append returns the head of the same list, so ownership is released before the reset; a
    // plain reset would free the list just extended. When the append fails, `headers` still owns
    // the old list and frees it.
    headers.reset(next);
  }

  Transfer t;
  t.curl = curl.get();
  t.on_chunk = &on_chunk;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects get the same restriction, so a server cannot steer the request to another scheme
  // such as file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, fmt::format("{}/{}", build::product_name, build::version).c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the body must live until the transfer ends. The explicit
    // size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (options.connect_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(options.connect_timeout.count()));
  if (options.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, long(options.total_timeout.count()));
  if (options.stall_timeout.count() > 0) {
    // Fewer than 1 byte per second over the whole stall time ends the transfer, while a slow but
    // moving download goes on.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(options.stall_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // A stop asked for by the callback counts as success. So does a 404 or 500, since only transport
  // errors reach `rc`; callers must look at the status.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped))
    return fail(*errbuf ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf) : std::string(curl_easy_strerror(rc)));

  HttpGetAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.reason = t.reason.empty() ? standard_reason(answer.status) : t.reason;
  answer.stopped = t.stopped;
  return answer;
}

}  // namespace

Result<HttpGetAnswer> http_get(const std::string& url, const HttpGetOptions& options, const HttpChunkFn& on_chunk) {
  return perform(url, nullptr, options, on_chunk);
}

Result<HttpGetAnswer> http_post(const std::string& url, std::string_view body, const HttpGetOptions& options,
                                const HttpChunkFn& on_chunk) {
  return perform(url, &body, options, on_chunk);
}

}  // namespace tovimar
