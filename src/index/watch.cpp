/*
 * Carries file-system events from the watcher's thread to the interface. The handler from
 * on_watch_event posts each event into a WatchChannel, whose state is touched only on its strand,
 * and watch_task on that strand gathers events into bursts and emits one change per affected
 * source folder. SourceWatch separately keeps the set of watched folders equal to the source list,
 * under its own mutex. The channel closes when the last handler copy goes, and that ends the task.
 */
#include "index/watch.hpp"

#include <mutex>

#include <boost/asio.hpp>

#include "log/log.hpp"
#include "library/sources.hpp"
#include "media/media_kind.hpp"
#include "util/process.hpp"

namespace tovimar {

namespace asio = boost::asio;

namespace {

constexpr std::string_view watch_log_target = "tovimar_lib::watch";

// Closes the channel when the last handler holding it is gone.
struct Sender {
  std::shared_ptr<WatchChannel> channel;
  ~Sender() {
    if (channel) channel->close();
  }
};

}  // namespace

WatchChannel::WatchChannel(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), wake_(strand_) {}

// Uses new because the constructor is private and out of make_shared's reach. The object has to be
// owned by a shared_ptr, since send and close call shared_from_this.
std::shared_ptr<WatchChannel> WatchChannel::create(asio::any_io_executor ex) {
  return std::shared_ptr<WatchChannel>(new WatchChannel(std::move(ex)));
}

void WatchChannel::send(WatchMessage message) {
  // Posting makes this callable from any thread without a mutex; the captured pointer keeps the
  // channel alive until the handler has run.
  asio::post(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
    if (self->closed_) return;
    self->queue_.push_back(std::move(message));
    // Cancelling the timer is the wake-up signal: the wait in receive ends early and its loop
    // looks at the queue again.
    self->wake_.cancel();
  });
}

void WatchChannel::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    self->wake_.cancel();
  });
}

asio::awaitable<WatchChannel::Wait> WatchChannel::receive(WatchMessage& out,
                                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    // The queue is checked before closed_, so messages queued before the closing are still
    // delivered.
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      co_return Wait::message;
    }
    if (closed_) co_return Wait::closed;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return Wait::deadline;
    // Without a deadline the timer is set to the end of time, so only a cancel from send or close
    // ends the wait.
    wake_.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
    boost::system::error_code ec;
    // A cancelled wait completes with an error; it is redirected into `ec` so that it does not
    // throw, and ignored because the loop checks the state itself.
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

WatchHandler on_watch_event(std::shared_ptr<WatchChannel> channel) {
  auto sender = std::make_shared<Sender>();  // made in place: a copy's end would close the channel
  sender->channel = std::move(channel);
  return [sender](WatchResult result) {
    if (!result) return;
    WatchMessage message;
    message.rescan = result->kind == WatchEventKind::rescan;
    for (const auto& p : result->paths) message.paths.push_back(p.string());
    sender->channel->send(std::move(message));
  };
}

void SourceWatch::set_watcher(std::unique_ptr<FileWatcher> watcher) {
  std::unique_ptr<FileWatcher> old;
  {
    std::lock_guard l(mutex_);
    old = std::exchange(watcher_, std::move(watcher));
    // The new watcher follows nothing yet. Clearing the set makes the next sync register every
    // folder with it, so a sync has to follow.
    watched_.clear();
  }
  // The old watcher's thread is joined outside the lock.
}

void SourceWatch::sync() {
  auto list = load_sources();
  std::set<std::string> want(list.begin(), list.end());
  std::lock_guard l(mutex_);
  if (!watcher_) return;
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (want.contains(*it)) {
      ++it;
      continue;
    }
    (void)watcher_->unwatch(*it);
    it = watched_.erase(it);
  }
  for (const auto& folder : want) {
    if (watched_.contains(folder)) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    // Only a successful watch is remembered, so a folder that failed is tried again at the next
    // sync.
    if (watcher_->watch(folder)) watched_.insert(folder);
  }
}

std::set<std::string> SourceWatch::watched() {
  std::lock_guard l(mutex_);
  return watched_;
}

std::optional<std::string> source_folder_of(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (path == folder) return folder;
    char sep = folder.find('\\') != std::string::npos ? '\\' : '/';
    std::string prefix = folder;
    // The closing separator keeps siblings apart: /media/clips becomes /media/clips/, which
    // /media/clips2/a.mp4 does not start with. A root such as / already ends in one and gets no
    // second.
    if (prefix.empty() || prefix.back() != sep) prefix.push_back(sep);
    if (path.starts_with(prefix)) return folder;
  }
  return std::nullopt;
}

asio::awaitable<void> watch_task(EventSink emit, std::shared_ptr<WatchChannel> channel) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    WatchMessage first;
    if (co_await channel->receive(first) == WatchChannel::Wait::closed) co_return;
    std::vector<WatchMessage> burst;
    burst.push_back(std::move(first));
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(watch_quiet_time);
    for (;;) {
      WatchMessage next;
      auto got = co_await channel->receive(next, deadline);
      if (got != WatchChannel::Wait::message) break;
      burst.push_back(std::move(next));
      // Each message starts the quiet time afresh: events at 0, 1.0 and 2.0 s are announced
      // together at about 3.2 s. If the channel closes meanwhile, the burst is still announced and
      // the next outer receive ends the task.
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(watch_quiet_time);
    }

    auto folders = load_sources();
    std::set<std::string> changed;
    for (const auto& message : burst) {
      for (const auto& raw : message.paths) {
        // A rescan names folders, which have no media extension, so it must skip this test.
        if (!message.rescan && !media_kind(raw)) continue;
        if (auto folder = source_folder_of(lossy_utf8(raw), folders)) changed.insert(*folder);
      }
    }
    for (const auto& folder : changed) {
      log_info(watch_log_target, "watch: change under {}", folder);
      emit("source-changed", nlohmann::json(folder));
    }
  }
}

// Should creating the watcher fail, `watch` is left untouched. Events arriving between sync and
// the start of the task wait in the channel's queue.
Status start_watching(SourceWatch& watch, asio::any_io_executor executor, EventSink emit) {
  auto channel = WatchChannel::create(std::move(executor));
  auto watcher = TRY(FileWatcher::create(on_watch_event(channel)));
  watch.set_watcher(std::move(watcher));
  watch.sync();
  auto task = [emit = std::move(emit), channel]() -> asio::awaitable<void> {
    auto watching = watch_task(emit, channel);
    co_await std::move(watching);
  };
  // The task must run on the channel's strand, because receive reads the queue without a lock. It
  // holds the channel but no Sender, so it does not keep the channel from closing.
  asio::co_spawn(channel->executor(), std::move(task), asio::detached);
  return {};
}

}  // namespace tovimar
