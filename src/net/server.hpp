#pragma once
// The HTTP/1.1 server core: an accept loop that serves every connection as its
// own task, with keep-alive, `Connection: close`, HEAD answered without a body,
// `Expect: 100-continue`, a body limit applied where a handler reads the body,
// and time-outs on idle connections, slow headers, bodies and writes.
#include <chrono>
#include <cstddef>
#include <expected>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/message.hpp"

namespace tovimar::http {

struct ServerLimits {
  std::size_t body_limit = 1 << 20;        // bytes a handler may read as the body
  std::uint32_t header_limit = 16 * 1024;  // request line and header fields
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};  // first request of a connection
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};    // between keep-alive requests
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};      // each body read or answer write
};

// Binds and listens; the error code tells "address in use" apart from other failures.
std::expected<asio::ip::tcp::acceptor, boost::system::error_code> listen_tcp(
    asio::any_io_executor executor, const asio::ip::tcp::endpoint& at, bool reuse_address = false,
    int backlog = asio::socket_base::max_listen_connections);

// Accepts connections until the acceptor is closed or the task is cancelled
// (then it ends without an error); a failure of the accept loop itself is
// answered as its text. Passing failures (too many open files) are waited out.
asio::awaitable<Status> serve(asio::ip::tcp::acceptor acceptor, Handler handler, ServerLimits limits);

// Connections being served right now (all servers of the process).
std::size_t open_connection_count();

}  // namespace tovimar::http
