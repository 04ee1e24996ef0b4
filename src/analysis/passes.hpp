#pragma once
// Starting the analysis passes. A pass runs at most once at a time: a start
// while it runs makes it run once more when the current run ends, however many
// starts arrived meanwhile. Each pass plugs its run function in with
// register_analysis_pass; until it has, its launcher does nothing.
#include <atomic>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tovimar {

class App;

enum class AnalysisPass { speech, captions, ocr, faces, places };

// One run of a pass over the library; it logs its own failures.
using PassRun = std::function<boost::asio::awaitable<void>(App&)>;
// Called once the pass goes idle: after its last run, when no start is waiting.
using PassIdle = std::function<void(App&)>;

void register_analysis_pass(AnalysisPass pass, PassRun run, PassIdle when_idle = nullptr);

// The two flags of one pass (process-wide for the real passes).
struct PassFlags {
  std::atomic<bool> running{false};  // a task of this pass exists
  std::atomic<bool> again{false};    // a start arrived while it ran
};

// Starts `run` as a detached task unless one runs; then it runs once more after
// the current run. No start is lost: a start that lands while the task is
// finishing is picked up by that task or starts a new one. Any thread may call it.
void launch_pass(App& app, PassFlags& flags, std::string_view name, PassRun run, PassIdle when_idle = nullptr);

// Each tests its model's files first and returns silently when one is missing
// (the places pass needs none).
void start_speech_pass(App& app);
void start_captions_pass(App& app);
void start_ocr_pass(App& app);
void start_faces_pass(App& app);
void start_places_pass(App& app);

// The indexing run's follow-up: speech, captions, on-screen text, faces, places.
void start_library_passes(App& app);

// Model presence tests of the launchers.
bool whisper_model_ready(App& app);
bool caption_model_ready(App& app);
bool ocr_model_ready(App& app);
bool faces_model_ready(App& app);

// Lets a finished model download start the pass that waits for that model.
void register_download_launchers();

}  // namespace tovimar
