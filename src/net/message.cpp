/*
 * Looks up request headers, reads a body through the request's connection, and builds simple
 * responses and shared file descriptors.
 */
#include "net/message.hpp"

#include <unistd.h>

namespace tovimar::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

asio::awaitable<Result<std::string>> Request::read_body() {
  // A request made in memory has no connection and reads as an empty body, not as an error.
  if (!connection) co_return std::string{};
  co_return co_await connection->read_body(body_limit);
}

Response empty_response(bhttp::status status) {
  Response r;
  r.status = status;
  return r;
}

Response text_response(bhttp::status status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set(bhttp::field::content_type, content_type);
  r.body = std::move(body);
  return r;
}

std::shared_ptr<int> share_fd(int fd) {
  // The deleter closes the descriptor with the last copy, so the caller must not close it too. A
  // negative value, as from a failed open, is held but never closed.
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

}  // namespace tovimar::http
