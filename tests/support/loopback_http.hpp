#pragma once
// A raw HTTP/1.1 client over loopback sockets for tests: sends exactly the
// bytes given and reads answers one at a time, so keep-alive, pipelining,
// "100 Continue", slow and closed connections can be observed.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovimar::test {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpConnection {
 public:
  // Connects to `port` on this machine from the address `from` (all of
  // 127.0.0.0/8 is this machine, so a test can play several clients). A failed
  // connection is not thrown: connected() says so, and it sends and reads nothing.
  explicit HttpConnection(std::uint16_t port, const char* from = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the server closed or reset the connection before all bytes went.
  bool send(std::string_view bytes);
  // Sends what the socket takes now without waiting (a client trickling a body
  // to a server that may have stopped reading); false unless all of it went.
  bool send_now(std::string_view bytes);
  // Reads one answer; nullopt when the server closed the connection first or
  // no byte came for `wait`. `head`: the answer to a HEAD request (no body follows).
  std::optional<HttpAnswer> read(bool head = false, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // True when the server closes its end within `wait`; what it sends first is
  // kept for read().
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(2));
  void close();

 private:
  // Reads more bytes into the buffer; false at the end of the stream or when
  // none came for `wait`.
  bool fill(std::chrono::milliseconds wait);
  int fd_ = -1;
  bool ended_ = false;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<HttpAnswer> http_exchange(std::uint16_t port, const std::string& bytes, bool head = false);

// A request's bytes: method, target, extra header lines ("Name: value\r\n" each) and a body.
std::string http_request(const std::string& method, const std::string& target, const std::string& headers = "",
                         const std::string& body = "", bool with_length = true);

// Every byte but letters, digits and -_.~ as %XX: a path as one URL segment.
std::string percent_encode(const std::string& text);

}  // namespace tovimar::test
