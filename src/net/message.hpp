#pragma once
// Requests and responses of the HTTP server core, shared by the local API and
// the sharing server. A request's body stays on the connection until a handler
// asks for it, so the body limit, `Expect: 100-continue` and the refusal texts
// apply only where a body is really read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "util/result.hpp"

namespace tovimar::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The text of a body refusal when more than the limit arrived.
inline constexpr std::string_view body_limit_exceeded = "length limit exceeded";

// How a handler reaches the body and the state of its connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Reads the whole body, at most `limit` bytes: the bytes, body_limit_exceeded,
  // or the reading failure's own text. Sends "100 Continue" first when the client waits for it.
  virtual asio::awaitable<Result<std::string>> read_body(std::size_t limit) = 0;
  // True once the client has closed its end or the connection failed.
  virtual bool client_gone() const = 0;
};

struct Request {
  bhttp::verb method = bhttp::verb::unknown;
  std::string method_text;
  std::string target;  // as sent
  std::string path;    // percent-encoded path of the target
  std::string query;   // percent-encoded query, without "?"
  unsigned version = 11;
  bhttp::fields headers;
  asio::ip::tcp::endpoint remote;     // the client's address and port
  std::vector<std::string> params;    // path parameters, percent-decoded, in pattern order
  std::size_t body_limit = 0;         // set by the server
  Connection* connection = nullptr;   // null for requests made in memory

  // The first value of a header, if present.
  std::optional<std::string_view> header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The body under the server's limit (see Connection::read_body).
  asio::awaitable<Result<std::string>> read_body();
  bool client_gone() const { return connection && connection->client_gone(); }
};

// A file region that the server streams after the header.
struct FileContent {
  std::shared_ptr<int> fd;  // closed when the last copy goes
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  bhttp::status status = bhttp::status::ok;
  bhttp::fields headers;
  std::string body;
  std::optional<FileContent> file;  // when set, sent instead of `body`
  bool close = false;               // close the connection after this answer

  std::uint64_t content_length() const { return file ? file->length : body.size(); }
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

Response empty_response(bhttp::status status);
Response text_response(bhttp::status status, std::string_view content_type, std::string body);

// Opens a file descriptor held by a FileContent (closed with its last copy).
std::shared_ptr<int> share_fd(int fd);

}  // namespace tovimar::http
