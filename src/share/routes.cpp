// The routes of the sharing server and the guards in front of them.
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/body.hpp"
#include "api/error.hpp"
#include "api/search_body.hpp"
#include "log/log.hpp"
#include "net/router.hpp"
#include "search/hit.hpp"
#include "share/login_body.hpp"
#include "share/page.hpp"
#include "share/server.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

// g++ 12 misreads the coroutine frame's sized delete as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovimar::share {

namespace {

constexpr std::string_view share_routes_log_target = "tovimar_lib::share";
constexpr std::string_view server_log_target = "tovimar_lib::share::server";

using http::Request;
using http::Response;
using http::bhttp::verb;
using json = nlohmann::json;
using State = const std::shared_ptr<ShareState>&;

constexpr std::size_t default_search_limit = 40;
constexpr std::size_t max_search_limit = 60;

Response with_set_cookie(const json& value, const std::string& cookie) {
  Response r = api::json_response(value);
  r.headers.set(http::bhttp::field::set_cookie, cookie);
  return r;
}

// The client's failure, with a message that gives nothing of the host away.
Response internal_error(std::string_view what, const std::string& detail) {
  log_warn(server_log_target, "share: {} failed: {}", what, detail);
  return share_json_error(500, "internal", "Something went wrong on the host.");
}

// Runs the inner handler only for a request that passes the session check. The coroutine reads its
// captures from the closure, not from its own frame, so the handler object must outlive each
// request it is answering.
http::Handler with_session(std::shared_ptr<ShareState> state, http::Handler inner) {
  return [state, inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
    if (!share_is_authed(req.headers, *state->sessions, state->secret, state->code))
      co_return share_json_error(401, "unauthorized", "Enter the access code.");
    co_return co_await inner(req);
  };
}

// ---- login ----

asio::awaitable<Response> share_me(State state, Request& req) {
  // This route has no session guard, since the page asks it whether a login is needed at all.
  json body = {{"authed", share_is_authed(req.headers, *state->sessions, state->secret, state->code)},
               {"version", state->env->version}};
  co_return api::json_response(body);
}

asio::awaitable<Response> share_login(State state, Request& req) {
  const auto client = req.remote.address();
  const auto locked_out = [] { return share_json_error(429, "too_many", "Too many wrong codes. Try again in 10 minutes."); };
  // A locked client is turned away before its body is read. attempt can still answer locked below,
  // because reading the body suspends and other requests from the same address may have been
  // counted meanwhile.
  if (state->login.locked(client)) co_return locked_out();
  auto body = co_await api::read_json_body(req, read_login_body);
  if (!body) co_return std::move(body.error());
  switch (state->login.attempt(client, *body, state->code)) {
    case LoginOutcome::locked:
      co_return locked_out();
    case LoginOutcome::throttled:
      co_return share_json_error(429, "too_many", "Too many wrong codes. Try again in a minute.");
    case LoginOutcome::wrong:
      co_return share_json_error(401, "wrong_code", "Wrong access code.");
    case LoginOutcome::ok:
      break;
  }
  // Reached only after LoginOutcome::ok, the one case that leaves the switch without returning.
  // The session is opened with the same secret and code that share_is_authed is given later.
  co_return with_set_cookie(json{{"ok", true}}, session_cookie(state->sessions->open(state->secret, state->code)));
}

// Ends the session the cookie names (the same cookie no longer opens anything) and drops the cookie.
asio::awaitable<Response> share_logout(State state, Request& req) {
  // A request without the cookie is no error: it gets the same answer and the clearing cookie.
  if (auto token = session_cookie_value(req.headers)) state->sessions->close(*token);
  co_return with_set_cookie(json{{"ok", true}}, clearing_cookie());
}

// ---- search ----

json share_hit(ShareState& state, const Shot& shot) {
  // The browser gets tokens for the file and its thumbnail, and the file routes turn them back
  // into paths. Only the last two parts of the path are sent as text: /videos/trip/a.mp4 gives the
  // name a.mp4 and the folder trip, while /a.mp4 gives an empty folder.
  fs::path p(shot.path);
  return json{{"id", shot.id},
              {"file", state.file_tokens.enter(state.secret, shot.path)},
              {"thumb", state.file_tokens.enter(state.secret, shot.thumb)},
              {"name", lossy_utf8(p.filename().string())},
              {"folder", lossy_utf8(p.has_relative_path() ? p.parent_path().filename().string() : std::string())},
              {"image", shot.kind == "image"},
              {"start", finite_or_null(shot.start)},
              {"end", finite_or_null(shot.end)},
              {"score", finite_or_null(static_cast<double>(shot.score))},
              {"speech", optional_text_to_json(shot.speech)},
              {"caption", optional_text_to_json(shot.caption)}};
}

asio::awaitable<Response> share_search(State state, Request& req) {
  auto body = co_await api::read_json_body(req, api::read_search_body);
  if (!body) co_return std::move(body.error());
  std::string query(trim_unicode(body->query));
  if (char_count(query) < 2) co_return api::api_error_into_response(api::api_bad_request("Query is too short."));
  // A missing limit means 40, a limit of 0 becomes 1 and 500 becomes 60. The clamp works on 64
  // bits before the cast, so a huge number cannot wrap to a small one.
  std::size_t limit = body->limit ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*body->limit, 1, max_search_limit))
                                  : default_search_limit;
  Permit permit = co_await state->search_permits.acquire();
  // The wait for a permit can be long, so the client is checked again before the search is
  // started. The permit is held until the handler ends, the building of the results included.
  if (req.client_gone()) co_return share_json_error(503, "busy", "Busy.");
  auto searching = state->env->search(query, limit);
  auto hits = co_await std::move(searching);
  if (!hits) {
    // Host-side failures are logged and answered with a general message. Errors below 500 concern
    // the request itself and go to the client as they are.
    if (hits.error().status >= 500) co_return internal_error("search", hits.error().message);
    co_return api::api_error_into_response(std::move(hits.error()));
  }
  json results = json::array();
  for (const auto& shot : *hits) results.push_back(share_hit(*state, shot));
  co_return api::json_response(json{{"results", std::move(results)}});
}

// ---- files ----

asio::awaitable<Response> share_file_route(State state, Request& req, std::string_view cache_control,
                                           const http::PathScope& scope) {
  // The key is looked up, never read as a path. Thumbnails and media share one token table, so the
  // calling route supplies the scope that goes with the path, besides the cache time.
  auto path = state->file_tokens.lookup(req.params.at(0));
  if (!path) co_return share_json_error(404, "not_found", "Unknown file. Search again.");
  auto serving = serve_share_file(req, *path, std::nullopt, cache_control, scope);
  co_return co_await std::move(serving);
}

// start/end from a form-encoded query; the refusal text when a value does not read.
struct DownloadQuery {
  std::optional<double> start;
  std::optional<double> end;
};

// Undoes form encoding: a plus becomes a space and %2B becomes 2 * 16 + 11 = 43, a plus sign. A
// percent sign without two hex digits after it is copied as it stands, so decoding cannot fail.
std::string form_decode(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else out.push_back(s[i]);
  }
  return out;
}

Result<double> parse_float(std::string_view v) {
  if (v.empty()) return fail("cannot parse float from empty string");
  std::string_view digits = v;
  // from_chars accepts a minus sign but no leading plus, so the plus is taken off first.
  if (digits.front() == '+') digits.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // The whole text must be used up, so 1.5s is refused. Words such as inf and nan are valid to
  // from_chars and pass here; share_download refuses them with its isfinite checks.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return fail("invalid float literal");
  // On overflow or underflow from_chars leaves d unchanged, so without this second parse 1e999
  // would read as 0.
  if (ec == std::errc::result_out_of_range) d = parse_decimal(digits).value_or(d);  // an infinity or zero, as the sign says
  return d;
}

// Reads pairs such as start=1.5&end=4 in any order. Empty pairs and unknown keys are skipped,
// while a repeated start or end, or one without a readable number, fails the whole query.
Result<DownloadQuery> read_download_query(std::string_view query) {
  DownloadQuery q;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() : amp + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding comes after the split at & and =, so an encoded separator inside a value stays part
    // of that value.
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::optional<double>* field = key == "start" ? &q.start : key == "end" ? &q.end : nullptr;
    if (!field) continue;
    if (*field) return fail(fmt::format("duplicate field `{}`", key));
    auto d = parse_float(value);
    if (!d) return fail(fmt::format("{}: {}", key, d.error()));
    *field = *d;
  }
  return q;
}

// Ends ffmpeg when the client goes away while its clip is being cut. The watch
// looks at the request only while the handler holds its `ClientWatch`, which
// ends it on every way out of the handler, a thrown exception included.
struct WatchState {
  std::mutex mutex;
  bool done = false;
};

asio::awaitable<void> watch_client(const Request* req, std::shared_ptr<WatchState> watch,
                                   std::shared_ptr<CancelToken> cancel) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::milliseconds(200));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Held while the flag is read and the request is used. The destructor of ClientWatch sets the
    // flag under the same mutex, so once it returns this loop no longer touches req, which may
    // then be gone.
    std::lock_guard l(watch->mutex);
    if (watch->done) co_return;
    if (req->client_gone()) {
      cancel->cancel();
      co_return;
    }
  }
}

class ClientWatch {
 public:
  ClientWatch(const asio::any_io_executor& ex, const Request& req, std::shared_ptr<CancelToken> cancel) {
    // A request without a connection has nothing to watch. The spawned task gets its own reference
    // to the state, because it may still be asleep for up to 200 ms after the ClientWatch has
    // ended.
    if (req.connection) asio::co_spawn(ex, watch_client(&req, state_, std::move(cancel)), asio::detached);
  }
  ~ClientWatch() {
    std::lock_guard l(state_->mutex);
    state_->done = true;
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  std::shared_ptr<WatchState> state_ = std::make_shared<WatchState>();
};

// A cut's output file, removed when the handler is done with it: once its
// answer holds it open (the open file still streams), or when the cut failed.
class ClipFile {
 public:
  explicit ClipFile(fs::path path) : path_(std::move(path)) {}
  // The error code is dropped on purpose: a cut that failed early may have left no file, and a
  // destructor must not throw.
  ~ClipFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would remove the file when it ended, while the other object still needed it.
  ClipFile(const ClipFile&) = delete;
  ClipFile& operator=(const ClipFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps `held` until the answer's file is closed, that is until its body has been sent.
void hold_until_sent(Response& res, std::shared_ptr<void> held) {
  // Without an open file nothing is streamed, so `held` is let go on return.
  if (!res.file || !res.file->fd) return;
  auto both = std::make_shared<std::pair<std::shared_ptr<int>, std::shared_ptr<void>>>(res.file->fd, std::move(held));
  // The new pointer still points to the same descriptor but shares ownership of the pair. Whoever
  // keeps the descriptor therefore keeps `held` too, and both go with the last copy.
  res.file->fd = std::shared_ptr<int>(both, both->first.get());
}

asio::awaitable<Response> share_download(State state, Request& req) {
  auto query = read_download_query(req.query);
  if (!query)
    co_return http::text_response(http::bhttp::status::bad_request, "text/plain; charset=utf-8",
                                  "Failed to deserialize query string: " + query.error());
  auto found = state->file_tokens.lookup(req.params.at(0));
  if (!found) co_return share_json_error(404, "not_found", "Unknown file. Search again.");
  const fs::path path(*found);
  const http::PathScope& scope = state->env->media_scope;
  // A cut needs both ends of the range. With only one of them, or none, the whole file is sent
  // under its own name.
  if (!query->start || !query->end) {
    auto serving = serve_share_file(req, path, whole_file_name(path), "no-store", scope);
    co_return co_await std::move(serving);
  }

  // The cut reads the file that was checked, like every file that is served:
  // ffmpeg gets this process's open descriptor of it, not its path.
  auto open_source = [&path, &scope] { return http::open_in_scope(path, scope); };
  auto source = co_await run_blocking(open_source);
  if (!source) co_return share_json_error(404, "not_found", "The file is no longer on the host.");
  // A start before the file's beginning is the beginning; the name tells the real range.
  const double start = std::max(*query->start, 0.0);
  const double end = *query->end;
  // The raw start is tested because the max above would turn minus infinity into 0. A range of -3
  // to 5 is cut as 0 to 5, while -3 to -1 is refused, since its end lies before the corrected
  // start.
  if (!std::isfinite(*query->start) || !std::isfinite(end) || end <= start)
    co_return share_json_error(400, "bad_request", "Invalid time range.");

  // Taken after the checks of the request, so a bad range or an unknown file is answered without
  // waiting for a free cut.
  Permit permit = co_await state->cut_permits.acquire();
  if (req.client_gone()) co_return share_json_error(503, "busy", "Busy.");
  auto cache = state->env->cache_dir();
  if (!cache) co_return share_json_error(500, "internal", "No cache directory.");
  const fs::path work = *cache / "share-tmp";
  std::error_code ec;
  fs::create_directories(work, ec);
  prune_share_tmp(work);
  // The size of the clip is not known before the cut, so the size of the source is reserved in its
  // place. An empty result means that there is no room now.
  std::shared_ptr<void> space = state->clip_space->reserve(source->size);
  if (!space) co_return share_json_error(503, "busy", "Busy.");
  // The random name keeps two cuts of the same clip apart, even when they run at the same moment.
  const ClipFile output(work / fmt::format("{}.{}", hex_lower(random_bytes(8)), clip_extension(path)));

  auto cancel = std::make_shared<CancelToken>();
  Status cut;
  {
    // The inner block ends the watch as soon as the cut is over, on failure too. The token is
    // shared: the watch cancels it and cut_segment receives it through its options.
    const ClientWatch watch(co_await asio::this_coro::executor, req, cancel);
    auto cutting =
        cut_segment(state->env->ffmpeg(), source->proc_path(), output.path(), start, end, CutOptions{.cancel = cancel});
    cut = co_await std::move(cutting);
  }
  if (!cut) {
    log_warn(server_log_target, "share: segment cut failed for {}: {}", path.string(), cut.error());
    co_return share_json_error(500, "cut_failed", "Could not cut this clip. Download the whole file instead.");
  }
  // The scope compares resolved paths, so the folder must be resolved as well, or a link in the
  // cache path would make them differ. Only files directly in the work folder match, not those in
  // subfolders.
  fs::path clip_folder = fs::weakly_canonical(work, ec);
  const http::PathScope in_work = [clip_folder](const fs::path& resolved) {
    return resolved.parent_path() == clip_folder;
  };
  auto serving = serve_share_file(req, output.path(), clip_file_name(path, start, end), "no-store", in_work);
  Response res = co_await std::move(serving);
  // The ClipFile removes the name when this handler returns, but the data takes up disk space
  // until the open file is closed. The reservation therefore travels with the answer.
  hold_until_sent(res, std::move(space));
  // The cut is finished, so the next one may start while this clip is still being sent to a slow
  // client.
  permit.release();
  co_return res;
}

// ---- page ----

asio::awaitable<Response> share_page(State, Request&) {
  Response r = http::text_response(http::bhttp::status::ok, "text/html; charset=utf-8", std::string(share_page_html()));
  r.headers.set(http::bhttp::field::cache_control, "no-store");
  // Inline style and script must be allowed because the page carries both itself. Everything else
  // comes from this server, apart from images in data URLs, and no other page may frame it.
  r.headers.set("Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'; "
                "script-src 'unsafe-inline'; frame-ancestors 'none'");
  r.headers.set("X-Content-Type-Options", "nosniff");
  co_return r;
}

// Turns a route function into a handler. The function takes the state by reference to the captured
// pointer, which stays valid as long as the handler object does.
template <class F>
http::Handler bind(std::shared_ptr<ShareState> state, F f) {
  return [state, f](Request& req) -> asio::awaitable<Response> { co_return co_await f(state, req); };
}

}  // namespace

// Builds the handler that takes every request through three steps: the address check, the check
// for a stale state, then the routes. The page, /api/me, login and logout work without a session,
// since a client needs them to get or end one; search and the file routes are wrapped in
// with_session.
http::Handler share_router(std::shared_ptr<ShareState> state) {
  auto router = std::make_shared<http::Router>();
  router->add(verb::get, "/", bind(state, share_page));
  router->add(verb::get, "/api/me", bind(state, share_me));
  router->add(verb::post, "/api/login", bind(state, share_login));
  router->add(verb::post, "/api/logout", bind(state, share_logout));
  router->add(verb::post, "/api/search", with_session(state, bind(state, share_search)));
  router->add(verb::get, "/t/{key}", with_session(state, bind(state, [](State s, Request& r) {
                return share_file_route(s, r, "private, max-age=86400", s->env->thumb_scope);
              })));
  router->add(verb::get, "/m/{key}", with_session(state, bind(state, [](State s, Request& r) {
                return share_file_route(s, r, "private, max-age=3600", s->env->media_scope);
              })));
  router->add(verb::get, "/d/{key}", with_session(state, bind(state, share_download)));
  auto routes = http::router_handler(router);
  return [state, routes](Request& req) -> asio::awaitable<Response> {
    const auto peer = req.remote.address();
    if (!state->peers->admits(peer)) {
      // Only the log entry is limited; the refusal page is sent each time.
      if (state->refusals->due(peer))
        log_warn(share_routes_log_target, "share: refused a request from {}, outside the local network", peer.to_string());
      Response r = http::text_response(http::bhttp::status::forbidden, "text/html; charset=utf-8",
                                       std::string(refusal_page()));
      r.headers.set(http::bhttp::field::cache_control, "no-store");
      r.close = true;
      co_return r;
    }
    // The router keeps the state it was built with, so a request on a connection from before a
    // restart arrives here with the old one. It is told to reload, and the connection is closed.
    if (state->stale()) {
      Response r = share_json_error(503, "restarted", "Sharing restarted. Reload the page.");
      r.headers.set(http::bhttp::field::connection, "close");
      r.close = true;
      co_return r;
    }
    co_return co_await routes(req);
  };
}

}  // namespace tovimar::share
