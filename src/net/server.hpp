#pragma once
// The HTTP/1.1 server core: an accept loop that serves every connection as its
// own task, with keep-alive, `Connection: close`, HEAD answered without a body,
// `Expect: 100-continue`, a body limit applied where a handler reads the body,
// and time-outs on idle connections, slow headers, bodies and writes.
//
// Each connection lives on a strand of its own: its socket, its stream's
// deadline, its coroutine and any cut from another thread all run there, one at
// a time, so a time-out can never close the socket under an operation.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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
  // A body must keep coming: after `body_grace`, at least `body_min_rate` bytes a
  // second on average since the read began (0: no such bound). `io_timeout`
  // still bounds the whole read.
  std::chrono::milliseconds body_grace{std::chrono::seconds(10)};
  std::size_t body_min_rate = 1024;
  // Open connections at most: beyond it the oldest idle connection is closed to make
  // room, or, when every one is in the middle of a request, the new one is refused.
  std::size_t max_connections = 128;
  // Open connections of one client address at most (0: only the total cap), so
  // that one client cannot take every slot: beyond it that client's own oldest
  // idle connection is closed, or the new one is refused.
  std::size_t max_connections_per_peer = 64;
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
  //
  // What a connection is doing: waiting for a request (idle), serving one
  // (busy), or ending (draining what its client still sends after the last
  // answer). Idle and draining connections may be closed to make room.
  enum class Phase { idle, busy, draining };
  // Shuts a connection's socket down on the connection's own strand; callable
  // from any thread, a no-op once the connection has ended.
  using Cut = std::function<void()>;
  void set_listener(int fd);
  std::uint64_t add_connection(const asio::ip::address& peer, Cut cut);
  void set_phase(std::uint64_t id, Phase phase);
  void remove_connection(std::uint64_t id);
  // Makes room for one more connection from `peer`: true when there is room, or
  // once an idle or draining connection has been told to close (the peer's own
  // when the peer is at its cap, else the oldest); false when there is none to
  // close. `at_cap` tells whether the total cap was reached.
  bool make_room(const ServerLimits& limits, const asio::ip::address& peer, bool& at_cap);

 private:
  struct Conn {
    asio::ip::address peer;
    Cut cut;
    Phase phase = Phase::idle;
    bool closing = false;  // cut to make room; its task is ending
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
