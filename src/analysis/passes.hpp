#pragma once
// Starting the analysis passes. A pass runs at most once at a time: a start
// while it runs makes it run once more when the current run ends, however many
// starts arrived meanwhile. Each pass plugs its run function into the scheduler;
// until it has, starting it does nothing.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tovimar {

enum class AnalysisPass { speech, captions, ocr, faces, places, text_vectors };

// One run of a pass over the library; it logs its own failures.
using PassRun = std::function<boost::asio::awaitable<void>()>;
// Called once the pass goes idle: after its last run, when no start is waiting.
using PassIdle = std::function<void()>;
// Starts a detached task on the application's runtime, named for the log.
using SpawnTask = std::function<void(std::string_view name, std::function<boost::asio::awaitable<void>()> task)>;

// The two flags of one pass.
struct PassFlags {
  std::atomic<bool> running{false};  // a task of this pass exists
  std::atomic<bool> again{false};    // a start arrived while it ran
};

// Starts `run` as a detached task unless one runs; then it runs once more after
// the current run. No start is lost: a start that lands while the task is
// finishing is picked up by that task or starts a new one. Any thread may call
// it; `flags` must outlive the task.
void launch_pass(const SpawnTask& spawn, PassFlags& flags, std::string_view name, PassRun run,
                 PassIdle when_idle = nullptr);

// Whether the files of the model a pass needs are on disk (the places pass needs none).
bool pass_model_ready(AnalysisPass pass);

// The application's passes: their run functions and their flags.
class PassScheduler {
 public:
  explicit PassScheduler(SpawnTask spawn) : spawn_(std::move(spawn)) {}
  PassScheduler(const PassScheduler&) = delete;
  PassScheduler& operator=(const PassScheduler&) = delete;

  // Plugs a pass in; a later call replaces it.
  void plug(AnalysisPass pass, PassRun run, PassIdle when_idle = nullptr);
  // Tests the pass's model files first and returns silently when one is missing
  // or the pass is not plugged in.
  void start(AnalysisPass pass);
  // The indexing run's follow-up: speech, captions, on-screen text, faces, places.
  void start_library_passes();
  // Starts the pass that waits for this model, if any.
  void start_for_model(std::string_view model_id);

 private:
  struct Plugged {
    PassRun run;
    PassIdle when_idle;
  };
  SpawnTask spawn_;
  std::mutex mutex_;
  std::map<AnalysisPass, Plugged> plugged_;
  PassFlags flags_[6];
};

}  // namespace tovimar
