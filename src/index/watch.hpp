#pragma once
// Keeping the library in step with files changed outside the application: one
// file watcher follows every folder of sources.json; its events go through an
// unbounded channel to the watch task, which waits for 1.2 seconds of quiet and
// then announces `source-changed` once per source folder whose media changed.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/file_watcher.hpp"
#include "util/event_sink.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::chrono::nanoseconds watch_quiet_time = std::chrono::seconds(1) + std::chrono::milliseconds(200);

// One message per file-system event. A rescan message names whole watched folders
// (events were lost): they count as changed whatever their contents.
struct WatchMessage {
  std::vector<std::string> paths;
  bool rescan = false;
};

// Unbounded, many senders (any thread, never blocking), one receiving task that
// runs on the channel's executor.
class WatchChannel : public std::enable_shared_from_this<WatchChannel> {
 public:
  static std::shared_ptr<WatchChannel> create(boost::asio::any_io_executor ex);

  void send(WatchMessage message);
  void close();

  // The receiving task must run here.
  boost::asio::strand<boost::asio::any_io_executor> executor() const { return strand_; }

  enum class Wait { message, deadline, closed };
  // Waits for the next message (taken into `out`), the deadline (when given) or the
  // channel's closing. A waiting message wins over a passed deadline.
  boost::asio::awaitable<Wait> receive(WatchMessage& out,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  explicit WatchChannel(boost::asio::any_io_executor ex);
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer wake_;
  std::deque<WatchMessage> queue_;  // touched on the strand only
  bool closed_ = false;
};

// The watcher's event handler: forwards the paths of every event into the channel
// and drops errors. The channel closes when the last copy of the handler is gone.
WatchHandler on_watch_event(std::shared_ptr<WatchChannel> channel);

// The application's watcher over the source folders. The setup step stores the
// watcher; before that sync does nothing.
class SourceWatch {
 public:
  // Replaces the watcher (none stops watching); the old one's thread is joined.
  void set_watcher(std::unique_ptr<FileWatcher> watcher);
  // Makes the watched folders follow sources.json: folders no longer listed are let
  // go, listed folders that exist are watched (a missing one is tried again next time).
  void sync();
  // The folders currently watched.
  std::set<std::string> watched();

 private:
  std::mutex mutex_;
  std::unique_ptr<FileWatcher> watcher_;
  std::set<std::string> watched_;
};

// The source folder that a changed path belongs to: the first folder of the list
// that equals it or contains it (separator "\" when the folder text has one, else "/").
std::optional<std::string> source_folder_of(const std::string& path, const std::vector<std::string>& folders);

// Turns the channel's bursts into `source-changed` events; ends when the channel closes.
boost::asio::awaitable<void> watch_task(EventSink emit, std::shared_ptr<WatchChannel> channel);

// The setup step's part: the channel on `executor`, the watcher over sources.json
// (stored in `watch`) and the task.
Status start_watching(SourceWatch& watch, boost::asio::any_io_executor executor, EventSink emit);

}  // namespace tovimar
