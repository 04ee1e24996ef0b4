#pragma once
// The application handle: the shell, the shared state, the runtime and the
// application's own event listeners. Commands and background tasks reach
// everything through it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "api/tray_status.hpp"
#include "app/app_state.hpp"
#include "log/panic.hpp"
#include "shell/shell.hpp"
#include "util/async_mutex.hpp"
#include "util/event_sink.hpp"
#include "util/serial_queue.hpp"

namespace tovimar {

namespace share {
class ShareServer;
}

namespace asio = boost::asio;
using json = nlohmann::json;

// The asynchronous runtime: an io_context run by a few threads.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_->get_executor(); }
  asio::io_context& io() { return *io_; }
  // Stops accepting work and joins the threads (pending tasks are abandoned).
  // Then waits for blocking work still running on the pool: it posts its result
  // back here, so the executor must outlive it.
  void stop();

 private:
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

using ListenerId = std::uint64_t;

class App {
 public:
  explicit App(Shell& shell, unsigned runtime_threads = 0);
  ~App();

  Shell& shell() { return shell_; }
  AppState& state() { return state_; }
  Runtime& runtime() { return runtime_; }
  // The library sharing server (stopped until sharing is switched on).
  share::ShareServer& share_server() { return *share_server_; }
  asio::any_io_executor executor() { return runtime_.executor(); }

  // Main-thread commands run here: one at a time, in dispatch order.
  SerialQueue& main_queue() { return main_queue_; }

  // Menu-bar mode (--headless); set once at start-up before the servers start.
  bool headless() const { return headless_.load(); }
  void set_headless(bool headless) { headless_.store(headless); }

  // The status line of the status-bar menu (held in menu-bar mode only).
  TrayStatusItem& tray_status() { return tray_status_; }

  // Emits an event to the page and to the application's own listeners.
  void emit(std::string_view event, const json& payload);
  // The same as a sink for the subsystems.
  EventSink event_sink() {
    return [this](std::string_view event, const json& payload) { emit(event, payload); };
  }
  // Listeners receive the payload as JSON text (as the page would).
  ListenerId listen(std::string_view event, std::function<void(const std::string&)> fn);
  void unlisten(ListenerId id);

  // Starts a detached task on the runtime; an escaping exception is logged as a
  // panic whose line names the task (`what`).
  void spawn(std::string_view what, std::function<asio::awaitable<void>()> task);

  // The analysis passes (plugged in at start-up) and their run flags.
  PassScheduler& passes() { return passes_; }

 private:
  Shell& shell_;
  std::atomic<bool> headless_{false};
  TrayStatusItem tray_status_;
  AppState state_;
  Runtime runtime_;
  PassScheduler passes_{[this](std::string_view what, std::function<asio::awaitable<void>()> task) {
    spawn(what, std::move(task));
  }};
  std::unique_ptr<share::ShareServer> share_server_;
  SerialQueue main_queue_;
  std::mutex listeners_mutex_;
  ListenerId next_listener_ = 1;
  std::map<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
};

}  // namespace tovimar
