#pragma once
// The library sharing server: one HTTP server on all IPv4 interfaces while
// sharing is on, rebuilt with fresh state at every start. Each instance knows
// its start generation; a request that reaches an instance older than the
// current one is told to reload (503 "restarted"). Starts and stops are
// serialised, and a stop cuts the connections that are busy with a request.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "net/file_sender.hpp"
#include "net/message.hpp"
#include "search/shot.hpp"
#include "share/auth.hpp"
#include "share/config.hpp"
#include "share/files.hpp"
#include "share/peers.hpp"
#include "util/async_mutex.hpp"
#include "util/async_semaphore.hpp"
#include "util/process.hpp"

namespace tovimar::http {
class ServeControl;
}

namespace tovimar::share {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The library search as the sharing server uses it: a trimmed query of at least
// two characters and a count of 1 to 60; answers the hits best first.
using ShareSearch =
    std::function<asio::awaitable<std::expected<std::vector<Shot>, ApiError>>(std::string query, std::size_t limit)>;

// What the sharing server uses of the application.
struct ShareServices {
  asio::any_io_executor executor;
  std::function<std::optional<fs::path>()> data_dir;
  std::function<std::optional<fs::path>()> cache_dir;
  std::string version;
  ShareSearch search;
  std::function<ProcessCommand()> ffmpeg;
  std::function<bool()> sandboxed = [] { return false; };
  std::string listen_address = "0.0.0.0";
  // Where served files may lie, asked with each file's resolved path when it is
  // served: media and downloads; thumbnails. Unset admits nothing.
  http::PathScope media_scope;
  http::PathScope thumb_scope;
};

inline constexpr std::size_t share_body_limit = 65536;

// The state of one server instance, shared by its handlers and open connections.
struct ShareState {
  std::shared_ptr<const ShareServices> env;
  std::string code;
  std::string secret;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> current_generation;
  FileTokens file_tokens;
  LoginGuard login;
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<ClipSpace> clip_space = std::make_shared<ClipSpace>();
  std::shared_ptr<PeerFilter> peers = std::make_shared<PeerFilter>();
  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
  AsyncSemaphore search_permits{2};
  AsyncSemaphore cut_permits{2};

  bool stale() const { return current_generation->load() != generation; }
};

// The request handler of one instance: peer filter, restart guard, routes.
http::Handler share_router(std::shared_ptr<ShareState> state);

struct ShareStatus {
  bool available = true;
  bool enabled = false;
  bool running = false;
  std::uint16_t port = default_share_port;
  std::string code;
  std::vector<std::string> urls;
  std::optional<std::string> error;
};
nlohmann::ordered_json share_status_json(const ShareStatus& s);

class ShareServer {
 public:
  explicit ShareServer(ShareServices env);
  ~ShareServer();
  ShareServer(const ShareServer&) = delete;
  ShareServer& operator=(const ShareServer&) = delete;

  ShareSettings& settings() { return settings_; }
  const ShareServices& env() const { return *env_; }

  // Stops a running server, then starts one when the settings say so; the
  // outcome goes to last_error and the log.
  asio::awaitable<void> start(ShareConfig config);
  asio::awaitable<void> stop();
  // At application start: reads the settings and starts when sharing is on.
  asio::awaitable<void> startup();

  std::optional<std::uint16_t> running_port() const;
  std::optional<std::string> last_error() const;
  std::uint64_t generation() const { return generation_->load(); }
  // Connections of the running server in the middle of a request (0 when stopped).
  std::size_t busy_connections() const;

  // The sharing commands.
  ShareStatus current_status();
  asio::awaitable<Result<ShareStatus>> apply(std::optional<bool> enabled, std::optional<std::uint16_t> port,
                                             std::optional<std::string> code);
  asio::awaitable<Result<ShareStatus>> new_code();

  // Deletes old clips from the cache's share-tmp folder.
  void prune_work_folder();

 private:
  struct Running {
    std::uint16_t port = 0;
    std::shared_ptr<http::ServeControl> control;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<asio::steady_timer> pruner;
  };
  asio::awaitable<void> stop_locked();

  std::shared_ptr<const ShareServices> env_;
  ShareSettings settings_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Kept across restarts: guests stay logged in, and clips still being sent count.
  std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
  std::shared_ptr<ClipSpace> clip_space_ = std::make_shared<ClipSpace>();
  std::shared_ptr<PeerFilter> peers_ = std::make_shared<PeerFilter>();
  std::shared_ptr<RefusalLog> refusals_ = std::make_shared<RefusalLog>();
  AsyncMutex lifecycle_;  // one start or stop at a time
  mutable std::mutex slot_mutex_;
  std::optional<Running> running_;
  std::optional<std::string> last_error_;
};

}  // namespace tovimar::share
