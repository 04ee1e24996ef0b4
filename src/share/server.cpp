/*
 * Starts, stops and reports on the sharing server. A change goes through apply, which checks it,
 * saves it and calls start; start first ends the running server, then listens and builds a new
 * ShareState. lifecycle_ lets one start or stop run at a time, across suspensions, while
 * slot_mutex_ covers short accesses to running_ and last_error_. Sessions, clip space, peers and
 * refusals belong to the ShareServer and are handed to each new state, so they carry over a
 * restart.
 */
#include "share/server.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/server.hpp"

// g++ 12 misreads the coroutine frame's sized delete as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovimar::share {

namespace {

constexpr std::string_view share_server_log_target = "tovimar_lib::share";
constexpr auto prune_every = std::chrono::minutes(5);

asio::awaitable<void> prune_loop(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<const ShareServices> env) {
  for (;;) {
    timer->expires_after(prune_every);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // stop_locked and the destructor cancel the timer, which ends the wait with an error and so
    // this loop.
    if (ec) co_return;
    if (auto cache = env->cache_dir()) prune_share_tmp(*cache / "share-tmp");
  }
}

}  // namespace

nlohmann::ordered_json share_status_json(const ShareStatus& s) {
  nlohmann::ordered_json j;
  j["available"] = s.available;
  j["enabled"] = s.enabled;
  j["running"] = s.running;
  j["port"] = s.port;
  j["code"] = s.code;
  j["urls"] = s.urls;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

// The parameter has been moved from by the time settings_ is built, so the data folder is read
// through env_.
ShareServer::ShareServer(ShareServices env)
    : env_(std::make_shared<const ShareServices>(std::move(env))), settings_(env_->data_dir) {}

// Only signals the server and the pruner to end; unlike stop, it does not wait for them.
ShareServer::~ShareServer() {
  std::lock_guard l(slot_mutex_);
  if (running_) {
    running_->control->stop();
    running_->pruner->cancel();
  }
}

std::size_t ShareServer::busy_connections() const {
  std::lock_guard l(slot_mutex_);
  return running_ ? running_->control->busy_connections() : 0;
}

std::optional<std::uint16_t> ShareServer::running_port() const {
  std::lock_guard l(slot_mutex_);
  if (!running_) return std::nullopt;
  return running_->port;
}

std::optional<std::string> ShareServer::last_error() const {
  std::lock_guard l(slot_mutex_);
  return last_error_;
}

void ShareServer::prune_work_folder() {
  if (auto cache = env_->cache_dir()) prune_share_tmp(*cache / "share-tmp");
}

asio::awaitable<void> ShareServer::stop() {
  AsyncLock lock = co_await lifecycle_.lock();
  co_await stop_locked();
}

asio::awaitable<void> ShareServer::stop_locked() {
  std::optional<Running> was;
  {
    std::lock_guard l(slot_mutex_);
    // The slot is emptied under the mutex, which is released before the first suspension. From
    // here on the status says not running, though the old server may still be finishing.
    was.swap(running_);
  }
  if (!was) co_return;
  // Raised before the server is told to stop, so states made earlier no longer carry the current
  // number while their requests end.
  ++*generation_;
  was->control->stop();
  was->pruner->cancel();
  asio::steady_timer wait(co_await asio::this_coro::executor);
  // The completion handler in start sets the flag once the serving task has ended, so a restart on
  // the same port does not listen before that.
  while (!was->done->load()) {
    wait.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  prune_work_folder();
  log_info(share_server_log_target, "share: stopped");
}

asio::awaitable<void> ShareServer::start(ShareConfig config) {
  AsyncLock lock = co_await lifecycle_.lock();
  std::optional<std::string> outcome;
  // Runs even when sharing is switched off, which is how apply turns the server off. stop would
  // take lifecycle_ a second time, hence stop_locked.
  co_await stop_locked();
  if (config.enabled && !env_->sandboxed()) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(env_->listen_address, ec);
    auto acceptor = http::listen_tcp(env_->executor, {address, config.port}, true, 128);
    if (!acceptor) {
      if (acceptor.error() == asio::error::address_in_use)
        outcome = fmt::format("Port {} is already in use. Pick another port.", config.port);
      else
        outcome = fmt::format("Could not listen on port {}: {}", config.port, acceptor.error().message());
    } else {
      auto state = std::make_shared<ShareState>();
      state->env = env_;
      state->code = config.code;
      state->secret = config.secret;
      // With a server running at generation 4, stop_locked makes it 5 and the new state gets 6.
      state->generation = ++*generation_;
      state->current_generation = generation_;
      state->sessions = sessions_;
      state->clip_space = clip_space_;
      state->peers = peers_;
      state->refusals = refusals_;
      Running r;
      r.port = config.port;
      r.control = std::make_shared<http::ServeControl>();
      r.done = std::make_shared<std::atomic<bool>>(false);
      r.pruner = std::make_shared<asio::steady_timer>(env_->executor);
      http::ServerLimits limits;
      limits.body_limit = share_body_limit;
      prune_work_folder();
      auto done = r.done;
      const std::uint16_t port = config.port;
      asio::co_spawn(env_->executor, http::serve(std::move(*acceptor), share_router(state), limits, r.control),
                     [done, port](std::exception_ptr e, Status st) {
                       // An exception counts as a failure to log, and the flag is set in either
                       // case, since stop_locked waits for it.
                       if (e) st = fail("the serving task failed");
                       if (!st) log_error(share_server_log_target, "share: server on port {} stopped: {}", port, st.error());
                       done->store(true);
                     });
      asio::co_spawn(env_->executor, prune_loop(r.pruner, env_), asio::detached);
      {
        std::lock_guard l(slot_mutex_);
        running_ = std::move(r);
      }
      log_info(share_server_log_target, "share: listening on 0.0.0.0:{}", config.port);
    }
  }
  std::lock_guard l(slot_mutex_);
  // A successful or disabled start stores an empty outcome, which clears an earlier error.
  last_error_ = outcome;
}

asio::awaitable<void> ShareServer::startup() {
  ShareConfig config = settings_.read();
  if (config.enabled) co_await start(config);
}

ShareStatus ShareServer::current_status() {
  ShareConfig config = settings_.read();
  ShareStatus s;
  s.available = !env_->sandboxed();
  s.enabled = config.enabled;
  s.port = config.port;
  s.code = config.code;
  auto port = running_port();
  // Taken from the slot, not from the settings: with the port in use, enabled is true, running is
  // false and error says why.
  s.running = port.has_value();
  if (port)
    if (auto a = lan_address(*peers_)) s.urls.push_back(fmt::format("http://{}:{}", a->to_string(), *port));
  s.error = last_error();
  if (!s.error) s.error = settings_.write_error();
  return s;
}

// Missing arguments keep their stored values. All checks come before the write, so a bad code
// saves no new port either. A port that cannot be opened is not a failure here but shows up in the
// returned status.
asio::awaitable<Result<ShareStatus>> ShareServer::apply(std::optional<bool> enabled, std::optional<std::uint16_t> port,
                                                        std::optional<std::string> code) {
  if (env_->sandboxed()) co_return fail("LAN sharing is not available in the Mac App Store version.");
  ShareConfig config = settings_.read();
  if (port) {
    if (*port < 1024) co_return fail("Use a port between 1024 and 65535.");
    config.port = *port;
  }
  if (code) {
    auto checked = checked_access_code(*code);
    if (!checked) co_return fail(checked.error());
    config.code = std::move(*checked);
  }
  if (enabled) config.enabled = *enabled;
  if (auto st = settings_.write(config); !st) co_return fail(st.error());
  co_await start(config);
  co_return current_status();
}

asio::awaitable<Result<ShareStatus>> ShareServer::new_code() {
  auto applying = apply(std::nullopt, std::nullopt, new_access_code());
  co_return co_await std::move(applying);
}

}  // namespace tovimar::share
