#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace tovimar::test {

HttpConnection::HttpConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // the server may already have closed; the answer tells
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool HttpConnection::fill() {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpAnswer> HttpConnection::read(bool head) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  std::string header = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  HttpAnswer a;
  std::size_t line_end = header.find("\r\n");
  std::string status_line = header.substr(0, line_end);
  auto sp = status_line.find(' ');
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
    if (a.headers.count(name)) a.headers[name] += "," + value;
    else a.headers[name] = value;
    pos = e + 2;
  }
  bool no_body = head || a.status < 200 || a.status == 204 || a.status == 304;
  if (no_body) return a;
  if (a.has("content-length")) {
    std::size_t len = std::stoull(a.header("content-length"));
    while (buffer_.size() < len)
      if (!fill()) break;
    a.body = buffer_.substr(0, std::min(len, buffer_.size()));
    buffer_.erase(0, a.body.size());
  } else {
    while (fill()) {
    }
    a.body = std::move(buffer_);
    buffer_.clear();
  }
  return a;
}

bool HttpConnection::closed_by_server(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

std::optional<HttpAnswer> http_exchange(std::uint16_t port, const std::string& bytes, bool head) {
  HttpConnection c(port);
  c.send(bytes);
  return c.read(head);
}

std::string http_request(const std::string& method, const std::string& target, const std::string& headers,
                         const std::string& body, bool with_length) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (with_length && (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE"))
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

std::string percent_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace tovimar::test
