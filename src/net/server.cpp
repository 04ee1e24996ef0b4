#include "net/server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "log/log.hpp"
#include "log/panic.hpp"
#include "net/request_head.hpp"
#include "util/blocking.hpp"

namespace tovimar::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Phase = ServeControl::Phase;

namespace {

std::atomic<std::size_t> g_open_connections{0};

constexpr std::size_t file_piece = 65536;

struct ConnectionCount {
  ConnectionCount() { ++g_open_connections; }
  ~ConnectionCount() { --g_open_connections; }
};

// A connection's stream, held by its task and reached weakly by its cut.
struct Link {
  explicit Link(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
};

ServeControl::Cut cut_for(const std::shared_ptr<Link>& link) {
  return [weak = std::weak_ptr<Link>(link), strand = link->stream.get_executor()] {
    asio::post(strand, [weak] {
      if (auto l = weak.lock()) {
        error_code ec;
        l->stream.socket().shutdown(tcp::socket::shutdown_both, ec);  // its pending read ends; its task closes it
      }
    });
  };
}

// One request's view of its connection.
class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(beast::tcp_stream& stream, beast::flat_buffer& buffer, const ServerLimits& limits)
      : stream_(stream), buffer_(buffer), limits_(limits) {}

  std::optional<HeadParser> header_parser;
  bool expects_continue = false;
  bool body_read = false;  // read_body ran to its end
  bool must_close = false;
  bool gone = false;

  asio::awaitable<Result<std::string>> read_body(std::size_t limit) override {
    if (body_read) co_return fail("the request body was already read");
    body_read = true;
    auto& hp = *header_parser;
    if (hp.is_done()) co_return std::string{};
    if (auto cl = hp.content_length(); cl && *cl > limit) {
      must_close = true;
      co_return fail(std::string(body_limit_exceeded));
    }
    error_code ec;
    if (expects_continue) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, hp.get().version()};
      stream_.expires_after(limits_.io_timeout);
      co_await bhttp::async_write(stream_, cont, asio::redirect_error(asio::use_awaitable, ec));
      expects_continue = false;
      if (ec) {
        must_close = gone = true;
        co_return fail(ec.message());
      }
    }
    bhttp::request_parser<bhttp::string_body> bp(std::move(hp));
    header_parser.reset();
    bp.body_limit(limit);
    // Piece by piece, each under a deadline that moves on with what arrived: a
    // body that trickles in below the minimum rate ends the read.
    const auto began = std::chrono::steady_clock::now();
    const auto latest = began + limits_.io_timeout;
    std::uint64_t received = 0;
    while (!bp.is_done()) {
      auto deadline = latest;
      if (limits_.body_min_rate > 0) {
        auto earned = std::chrono::milliseconds(received * 1000 / limits_.body_min_rate);
        deadline = std::min(latest, began + limits_.body_grace + earned);
      }
      stream_.expires_at(deadline);
      std::size_t n =
          co_await bhttp::async_read_some(stream_, buffer_, bp, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      received += n;
    }
    if (ec == bhttp::error::body_limit) {
      must_close = true;
      co_return fail(std::string(body_limit_exceeded));
    }
    if (ec) {
      must_close = true;
      co_return fail(ec.message());
    }
    co_return std::move(bp.get().body());
  }

  bool client_gone() const override {
    if (gone) return true;
    char c;
    ssize_t n = ::recv(const_cast<beast::tcp_stream&>(stream_).socket().native_handle(), &c, 1,
                       MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    return false;
  }

  bool body_pending() const { return !body_read && header_parser && !header_parser->is_done(); }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  const ServerLimits& limits_;
};

bool status_has_no_body(bhttp::status s) {
  auto code = static_cast<unsigned>(s);
  return code < 200 || code == 204 || code == 304;
}

asio::awaitable<error_code> write_answer(beast::tcp_stream& stream, const ServerLimits& limits, Response& res,
                                        unsigned version, bool keep_alive, bool head) {
  error_code ec;
  bool no_body = status_has_no_body(res.status);
  auto fill = [&](auto& msg) {
    for (const auto& f : res.headers) msg.insert(f.name(), f.name_string(), f.value());
    if (!no_body) msg.content_length(res.content_length());
    msg.keep_alive(keep_alive);
  };
  stream.expires_after(limits.io_timeout);
  if (head || no_body || res.file) {
    bhttp::response<bhttp::empty_body> msg{res.status, version};
    fill(msg);
    bhttp::response_serializer<bhttp::empty_body> sr(msg);
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || head || no_body || !res.file) co_return ec;
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(file_piece, res.file->length)));
    std::uint64_t offset = res.file->offset;
    std::uint64_t left = res.file->length;
    int fd = *res.file->fd;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, file_piece));
      auto read_piece = [&] {
        ssize_t n;
        do n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
        while (n < 0 && errno == EINTR);
        return n;
      };
      ssize_t got = co_await run_blocking(read_piece);
      // A file that shrank or cannot be read: the promised length cannot be kept.
      if (got <= 0) co_return make_error_code(boost::system::errc::io_error);
      stream.expires_after(limits.io_timeout);
      co_await asio::async_write(stream, asio::buffer(piece.data(), static_cast<std::size_t>(got)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
    }
    co_return ec;
  }
  bhttp::response<bhttp::string_body> msg{res.status, version};
  fill(msg);
  msg.body() = std::move(res.body);
  co_await bhttp::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// How long, and how many bytes, a closing connection reads and drops of what
// its client still sends (see the end of run_connection).
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 64u << 20;

// A connection registered with the server's control, for as long as it lives.
struct ControlledConnection {
  ControlledConnection(ServeControl* c, std::uint64_t id) : control(c), id(id) {}
  ~ControlledConnection() { release(); }
  void phase(Phase p) {
    if (control) control->set_phase(id, p);
  }
  void release() {
    if (control) control->remove_connection(id);
    control = nullptr;
  }
  ServeControl* control;
  std::uint64_t id = 0;
};

// An answer that turns the request away. The body the client may still be
// sending is then not read (that would let anyone without credentials hold the
// connection as busy for as long as the body trickles in): the connection closes.
bool is_refusal(bhttp::status s) { return static_cast<unsigned>(s) >= 400; }

asio::awaitable<void> run_connection(std::shared_ptr<Link> link, tcp::endpoint remote,
                                     std::shared_ptr<const Handler> handler, ServerLimits limits,
                                     std::shared_ptr<ServeControl> control, std::uint64_t id) {
  ConnectionCount counted;
  ControlledConnection controlled(control.get(), id);
  beast::tcp_stream& stream = link->stream;
  beast::flat_buffer buffer;
  error_code ec;
  bool first = true;
  for (;;) {
    ConnectionImpl conn(stream, buffer, limits);
    auto& hp = conn.header_parser.emplace();
    prepare_head_parser(hp, limits.header_limit);
    stream.expires_after(first ? limits.header_timeout : limits.idle_timeout);
    first = false;
    co_await bhttp::async_read_header(stream, buffer, hp, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_parse_error(ec)) {
        Response bad = empty_response(ec == bhttp::error::header_limit
                                          ? bhttp::status::request_header_fields_too_large
                                          : bhttp::status::bad_request);
        co_await write_answer(stream, limits, bad, 11, false, false);
      }
      break;
    }
    controlled.phase(Phase::busy);
    const auto& h = hp.get();
    if (auto refusal = refused_framing(h)) {
      Response bad = empty_response(*refusal);
      co_await write_answer(stream, limits, bad, h.version(), false, false);
      break;
    }
    Request req;
    req.method = h.method();
    req.method_text = std::string(h.method_string());
    req.target = std::string(h.target());
    req.version = h.version();
    req.headers = static_cast<const bhttp::fields&>(h);
    req.remote = remote;
    req.body_limit = limits.body_limit;
    req.connection = &conn;
    const bool client_keep_alive = h.keep_alive();
    if (auto it = h.find(bhttp::field::expect); it != h.end())
      conn.expects_continue = h.version() >= 11 && beast::iequals(it->value(), "100-continue");
    if (!split_target(req.target, req.path, req.query)) {
      Response bad = empty_response(bhttp::status::bad_request);
      co_await write_answer(stream, limits, bad, req.version, false, false);
      break;
    }

    Response res;
    try {
      res = co_await (*handler)(req);
    } catch (const std::exception& e) {
      log_panic(fmt::format("request {} {} failed:\n{}", req.method_text, req.path, e.what()));
      res = empty_response(bhttp::status::internal_server_error);
    } catch (...) {
      log_panic(fmt::format("request {} {} failed", req.method_text, req.path));
      res = empty_response(bhttp::status::internal_server_error);
    }

    bool keep = client_keep_alive && !res.close && !conn.must_close && !conn.gone;
    if (keep && conn.body_pending()) {
      // The handler did not want the body. A refusal closes the connection
      // instead of reading it; otherwise it is skipped, unless the client is
      // still waiting for "100 Continue" (then it may never come).
      if (is_refusal(res.status) || conn.expects_continue || !co_await conn.read_body(limits.body_limit))
        keep = false;
    }
    ec = co_await write_answer(stream, limits, res, req.version, keep, req.method == bhttp::verb::head);
    controlled.phase(Phase::idle);
    if (ec || !keep) break;
  }
  // Closing a socket whose peer is still sending makes the kernel reset the
  // connection, and a reset throws away the answer before the client reads it
  // (a refused body is the usual case). So the answer is ended with a half-close
  // and what the client still sends is read and dropped, for a short and bounded
  // while, before the socket closes. The connection then serves no one: a stop
  // or a new connection that needs its slot cuts this short.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    controlled.phase(Phase::draining);
    stream.expires_after(kLingerTime);
    std::array<char, 16 * 1024> scratch;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      std::size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }
  controlled.release();
  stream.socket().close(ec);
}

bool passing_accept_failure(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

std::size_t open_connection_count() { return g_open_connections.load(); }

void ServeControl::stop() {
  std::lock_guard l(mutex_);
  stopped_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  for (auto& [id, c] : conns_)
    if (c.phase != Phase::idle) c.cut();
}

std::size_t ServeControl::busy_connections() {
  std::lock_guard l(mutex_);
  std::size_t n = 0;
  for (const auto& [id, c] : conns_) n += c.phase == Phase::busy ? 1 : 0;
  return n;
}

bool ServeControl::make_room(const ServerLimits& limits, const asio::ip::address& peer, bool& at_cap) {
  std::lock_guard l(mutex_);
  std::size_t open = 0;
  std::size_t mine = 0;
  for (const auto& [id, c] : conns_) {
    if (c.closing) continue;
    ++open;
    mine += c.peer == peer ? 1 : 0;
  }
  at_cap = open >= limits.max_connections;
  const bool peer_full = limits.max_connections_per_peer > 0 && mine >= limits.max_connections_per_peer;
  if (!at_cap && !peer_full) return true;
  // The map is ordered by id, so the first one found is the oldest.
  for (auto& [id, c] : conns_) {
    if (c.phase == Phase::busy || c.closing) continue;
    if (peer_full && c.peer != peer) continue;
    c.closing = true;
    c.cut();
    return true;
  }
  return false;
}

void ServeControl::set_listener(int fd) {
  std::lock_guard l(mutex_);
  listener_ = fd;
  if (stopped_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::uint64_t ServeControl::add_connection(const asio::ip::address& peer, Cut cut) {
  std::lock_guard l(mutex_);
  auto id = next_++;
  conns_[id] = Conn{peer, std::move(cut), Phase::idle, false};
  return id;
}

void ServeControl::set_phase(std::uint64_t id, Phase phase) {
  std::lock_guard l(mutex_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.phase = phase;
}

void ServeControl::remove_connection(std::uint64_t id) {
  std::lock_guard l(mutex_);
  conns_.erase(id);
}

std::expected<tcp::acceptor, error_code> listen_tcp(asio::any_io_executor executor, const tcp::endpoint& at,
                                                     bool reuse_address, int backlog) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec && reuse_address) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

asio::awaitable<Status> serve(tcp::acceptor acceptor, Handler handler, ServerLimits limits,
                              std::shared_ptr<ServeControl> control) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto executor = co_await asio::this_coro::executor;
  if (!control) control = std::make_shared<ServeControl>();
  control->set_listener(acceptor.native_handle());
  bool cap_logged = false;
  for (;;) {
    error_code ec;
    // Every connection gets a strand of its own, from its first operation on.
    tcp::socket socket(asio::make_strand(executor));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (control->stopped()) {
      control->set_listener(-1);
      acceptor.close(ec);
      co_return Status{};
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return Status{};
      if (passing_accept_failure(ec)) {
        asio::steady_timer wait(executor, std::chrono::milliseconds(50));
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return Status{};
        continue;
      }
      co_return fail(ec.message());
    }
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {
      socket.close(ec);  // gone before it was taken in
      continue;
    }
    bool at_cap = false;
    bool room = control->make_room(limits, remote.address(), at_cap);
    if (at_cap && !cap_logged) {
      cap_logged = true;
      error_code lec;
      log_warn("tovimar_lib::net::server",
               "the server on port {} reached its limit of {} open connections; idle ones are closed to make room",
               acceptor.local_endpoint(lec).port(), limits.max_connections);
    }
    if (!room) {
      socket.close(ec);  // every connection it could replace is in the middle of a request
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto link = std::make_shared<Link>(std::move(socket));
    std::uint64_t id = control->add_connection(remote.address(), cut_for(link));
    auto strand = link->stream.get_executor();
    asio::co_spawn(strand, run_connection(std::move(link), remote, shared, limits, control, id), asio::detached);
  }
}

}  // namespace tovimar::http
