#pragma once
// The HTTP/1.1 server core: an accept loop that serves every connection as its
// own task, with keep-alive, `Connection: close`, HEAD answered without a body,
// `Expect: 100-continue`, a body limit applied where a handler reads the body,
// and time-outs on idle connections, slow headers, bodies and writes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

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
  // Open connections at most: beyond it the oldest idle connection is closed to make
  // room, or, when every one is in the middle of a request, the new one is refused.
  std::size_t max_connections = 128;
};

// Binds and listens; the error code tells "address in use" apart from other failures.
std::expected<asio::ip::tcp::acceptor, boost::system::error_code> listen_tcp(
    asio::any_io_executor executor, const asio::ip::tcp::endpoint& at, bool reuse_address = false,
    int backlog = asio::socket_base::max_listen_connections);

// Lets the owner of a server end it from any thread: `stop` closes the listener
// (the accept loop then ends without an error) and cuts the connections that are
// in the middle of a request; idle keep-alive connections stay open, so their
// next request is still answered (and can be told to go away). It also keeps the
// server's count of open connections (every server has one, given or its own).
class ServeControl {
 public:
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Connections in the middle of a request (reading it, handling it or writing its answer).
  std::size_t busy_connections();

  // Used by the server core.
  void set_listener(int fd);
  std::uint64_t add_connection(int fd);
  void set_busy(std::uint64_t id, bool busy);
  void remove_connection(std::uint64_t id);
  // Makes room for one more connection under `cap`: true when there is room, or
  // once the oldest idle connection has been told to close; false when every
  // connection is busy. `at_cap` tells whether the cap was reached.
  bool make_room(std::size_t cap, bool& at_cap);

 private:
  struct Conn {
    int fd = -1;
    bool busy = false;
    bool closing = false;  // shut down to make room; its task is ending
  };
  std::mutex mutex_;
  std::atomic<bool> stopped_{false};
  int listener_ = -1;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Conn> conns_;
};

// Accepts connections until the acceptor is closed or the task is cancelled
// (then it ends without an error); a failure of the accept loop itself is
// answered as its text. Passing failures (too many open files) are waited out.
asio::awaitable<Status> serve(asio::ip::tcp::acceptor acceptor, Handler handler, ServerLimits limits,
                              std::shared_ptr<ServeControl> control = nullptr);

// Connections being served right now (all servers of the process).
std::size_t open_connection_count();

}  // namespace tovimar::http
