/*
 * Serves media files over HTTP on the loopback interface, for URLs made of a secret and one
 * percent-encoded absolute path. start_media_server binds the port, creates the secret and spawns
 * a task that answers requests through a single handler. The handler checks the method, the
 * origin, the secret, the form of the path and last the file itself, and the first check that
 * fails decides the status. The secret and the caller's predicate sit in one shared state, which
 * the handler keeps alive after start_media_server has returned.
 */
#include "app/media_server.hpp"

#include "api/server.hpp"
#include "app/app.hpp"
#include "log/log.hpp"
#include "net/file_sender.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "library/served_files.hpp"

namespace tovimar {

namespace {

constexpr const char* media_server_log_target = "tovimar_lib::media_server";
// The only page that may load these files.
constexpr std::string_view kPageOrigin = "tovimar://localhost";

http::Response refuse(http::bhttp::status status, std::string_view text) {
  http::Response r;
  r.status = status;
  r.headers.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

// Pictures, video and audio: what the page shows and plays, by the file's name.
bool is_media_file(const std::filesystem::path& p) {
  std::string_view type = http::media_type_for(p);
  return type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/");
}

}  // namespace

// The predicate owns a share of the rules and asks in_window on each call instead of keeping an
// earlier answer.
std::function<bool(const std::filesystem::path&)> media_scope(std::shared_ptr<ServedFiles> served) {
  return [served = std::move(served)](const std::filesystem::path& p) { return served->in_window(p); };
}

std::string MediaServerAddress::base() const { return fmt::format("http://127.0.0.1:{}/{}/", port, secret); }

Result<MediaServerAddress> start_media_server(App& app, std::function<bool(const std::filesystem::path&)> allowed) {
  // Port 0 lets the system choose a free port, so the real number is known only from
  // local_endpoint below.
  auto acceptor = http::listen_tcp(app.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  if (!acceptor) return fail(acceptor.error().message());
  boost::system::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) return fail(ec.message());
  MediaServerAddress address{local.port(), api::make_api_token()};

  auto state = std::make_shared<std::pair<std::string, std::function<bool(const std::filesystem::path&)>>>(
      address.secret, std::move(allowed));
  // The captures of a coroutine lambda stay in the lambda object and not in the coroutine's frame,
  // so the handler has to outlive each response it is still producing.
  http::Handler handler = [state](http::Request& req) -> asio::awaitable<http::Response> {
    using http::bhttp::status;
    if (req.method != http::bhttp::verb::get && req.method != http::bhttp::verb::head)
      co_return refuse(status::method_not_allowed, "method not allowed");
    // A missing Origin header passes here; one that names another origin gets 403.
    if (auto origin = req.header("Origin"); origin && *origin != kPageOrigin)
      co_return refuse(status::forbidden, "forbidden");
    // The slashes of the file's path must arrive encoded: "/{secret}/%2Fhome%2Fa.mp4" has two
    // segments, while a plain "/{secret}/home/a.mp4" has three and gets 404.
    auto segments = http::split_path(req.path);
    if (segments.size() != 2 || !api::token_matches(segments[0], state->first))
      co_return refuse(status::not_found, "not found");
    auto decoded = http::percent_decode_segment(segments[1]);
    if (!decoded) co_return refuse(status::bad_request, "bad request");
    if (decoded->empty() || (*decoded)[0] != '/') co_return refuse(status::not_found, "not found");
    // An empty `allowed` admits nothing, because it is tested before it is called.
    const http::PathScope scope = [&state](const std::filesystem::path& resolved) {
      return is_media_file(resolved) && state->second && state->second(resolved);
    };
    auto sent = co_await http::send_file_in_scope(req, std::filesystem::path(*decoded), scope);
    if (!sent) {
      // A file refused by the scope is logged and answered with 403; other failures become a plain
      // 404.
      if (!sent.error().outside) co_return refuse(status::not_found, "not found");
      log_warn(media_server_log_target, "file outside the allowed folders or not a media file refused: {}", sent.error().resolved.string());
      co_return refuse(status::forbidden, "forbidden");
    }
    http::Response response = std::move(*sent);
    response.headers.set("Access-Control-Allow-Origin", kPageOrigin);
    co_return response;
  };
  // An acceptor can only be moved, so a shared pointer holds it and the lambda stays copyable.
  auto serving = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acceptor));
  app.spawn("media_server", [serving, handler]() -> asio::awaitable<void> {
    auto served = co_await http::serve(std::move(*serving), handler, http::ServerLimits{});
    if (!served) log_error(media_server_log_target, "media server stopped: {}", served.error());
  });
  log_info(media_server_log_target, "media files served on 127.0.0.1:{}", address.port);
  return address;
}

}  // namespace tovimar
