#pragma once
// A raw HTTP/1.1 client over loopback sockets for tests: sends exactly the
// bytes given and reads answers one at a time, so keep-alive, pipelining,
// "100 Continue" and closed connections can be observed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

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
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // False when the server closed or reset the connection before all bytes went.
  bool send(const std::string& bytes);
  // Reads one answer; nullopt when the server closed the connection first.
  // `head`: the answer to a HEAD request (no body follows its header).
  std::optional<HttpAnswer> read(bool head = false);
  // True when the server has closed its end (waits up to `wait_ms` for it).
  bool closed_by_server(int wait_ms = 2000);
  void close();

 private:
  bool fill();  // reads more bytes into the buffer; false at end of stream
  int fd_ = -1;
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
