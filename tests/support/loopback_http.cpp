/*
 * Speaks HTTP/1.1 over a plain blocking socket, with no client library between the test and the
 * bytes. Everything received passes through fill() into one buffer, from which read() cuts a
 * single answer and leaves the rest for the next call. The end of the stream is remembered, so
 * later reads use up what is buffered and then fail at once. http_exchange() wraps one request and
 * one answer in a connection of its own.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

namespace tovimar::test {

HttpConnection::HttpConnection(std::uint16_t port, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting fixes the client address the server sees; the local port stays 0, so
  // the system picks it. Any failure closes the socket, which makes connected() false.
  if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    close();
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // the server may already have closed; the answer tells
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpConnection::send_now(std::string_view bytes) {
  if (fd_ < 0) return false;
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

bool HttpConnection::fill(std::chrono::milliseconds wait) {
  if (fd_ < 0 || ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    // A negative wait would make poll block without limit, so it is raised to 0, which only checks
    // for bytes already there.
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset ends the stream just as an orderly close does. A timeout in poll above leaves ended_
    // false, so the connection can still be read later.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// The wait applies to each fill(), not to the whole answer, so a slow answer may take longer in
// total. When the header is not complete in time, its bytes stay buffered and a later read() goes
// on from there.
std::optional<HttpAnswer> HttpConnection::read(bool head, std::chrono::milliseconds wait) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(wait)) return std::nullopt;
  std::string header = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  HttpAnswer a;
  std::size_t line_end = header.find("\r\n");
  std::string status_line = header.substr(0, line_end);
  auto sp = status_line.find(' ');
  // For "HTTP/1.1 200 OK" the first space is at 8, and the three characters from 9 give 200.
  a.status = std::stoi(status_line.substr(sp + 1, 3));
  std::size_t pos = line_end == std::string::npos ? header.size() : line_end + 2;
  while (pos < header.size()) {
    std::size_t e = header.find("\r\n", pos);
    if (e == std::string::npos) e = header.size();
    std::string line = header.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Repeated headers are joined with commas in order of arrival: two lines with values a and b
    // become "a,b".
    if (a.headers.count(name)) a.headers[name] += "," + value;
    else a.headers[name] = value;
    pos = e + 2;
  }
  // These answers end at the blank line whatever their headers say. A 100 is thus returned as an
  // answer of its own, and the next read() gets the final one.
  bool no_body = head || a.status < 200 || a.status == 204 || a.status == 304;
  if (no_body) return a;
  if (a.has("content-length")) {
    std::size_t len = std::stoull(a.header("content-length"));
    while (buffer_.size() < len)
      if (!fill(wait)) break;
    // Only the announced length is taken, since a pipelined answer may already follow in the
    // buffer. If the stream ended or went quiet early, the body is shorter than announced.
    a.body = buffer_.substr(0, std::min(len, buffer_.size()));
    buffer_.erase(0, a.body.size());
  } else {
    // Without a length the body is whatever arrives until the server closes or sends nothing for a
    // whole wait.
    while (fill(wait)) {
    }
    a.body = std::move(buffer_);
    buffer_.clear();
  }
  return a;
}

bool HttpConnection::closed_by_server(std::chrono::milliseconds wait) {
  // One deadline covers the loop: each fill() gets only the time left, so a server that keeps
  // sending cannot extend it by restarting the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (fill(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) {
  }
  return ended_;
}

std::optional<HttpAnswer> http_exchange(std::uint16_t port, const std::string& bytes, bool head) {
  HttpConnection c(port);
  c.send(bytes);
  return c.read(head);
}

std::string http_request(const std::string& method, const std::string& target, const std::string& headers,
                         const std::string& body, bool with_length) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  // A POST, PUT or DELETE without a body still announces "Content-Length: 0", while a GET without
  // one sends no length.
  if (with_length && (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE"))
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

std::string percent_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // A slash is encoded too, so "a/b c" becomes "a%2Fb%20c" and stays one segment.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace tovimar::test
