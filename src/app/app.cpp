#include "app/app.hpp"

#include <mutex>

#include "app/share_service.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "util/blocking.hpp"
#include "util/quit.hpp"

namespace tovimar {

App::App(Shell& shell, unsigned runtime_threads)
    : shell_(shell), runtime_(runtime_threads), main_queue_(runtime_.executor()) {
  share_server_ = make_share_server(*this);
}

App::~App() {
  // The watcher's thread sends into a channel on the runtime: it ends first.
  state_.watch.set_watcher(nullptr);
  // Walks, scans, renders and child processes see the quit and end, so the
  // runtime below does not wait for work whose answer nobody takes any more.
  begin_quit();
  runtime_.stop();
  end_quit();
}

void App::emit(std::string_view event, const json& payload) {
  shell_.emit(event, payload);
  std::vector<std::function<void(const std::string&)>> targets;
  {
    std::lock_guard l(listeners_mutex_);
    for (auto& [id, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  if (targets.empty()) return;
  std::string text = payload.dump();
  for (auto& fn : targets) fn(text);
}

ListenerId App::listen(std::string_view event, std::function<void(const std::string&)> fn) {
  std::lock_guard l(listeners_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::string(event), std::move(fn)));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard l(listeners_mutex_);
  listeners_.erase(id);
}

void App::spawn(std::string_view what, std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(executor(), std::move(task), [what = std::string(what)](std::exception_ptr e) {
    if (e) log_panic(task_panic_description(what, e));
  });
}

}  // namespace tovimar
