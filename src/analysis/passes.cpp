/*
 * Decides when an analysis pass runs and keeps it to one task at a time. A start checks the model
 * files, copies the plugged callbacks under the mutex and calls launch_pass, which either spawns
 * pass_task or leaves a mark for the task that is running. Launcher and task share only the two
 * atomic flags of the pass, and the order in which each side touches them is what keeps a start
 * from being lost.
 */
#include "analysis/passes.hpp"

#include <string>

#include "analysis/captions/captions_pass.hpp"
#include "analysis/faces/face_detect.hpp"
#include "analysis/ocr/ocr_pass.hpp"
#include "analysis/speech/transcribe.hpp"
#include "embedder/e5.hpp"
#include "inference/model_files.hpp"

namespace tovimar {

namespace {

boost::asio::awaitable<void> pass_task(PassFlags& flags, PassRun run, PassIdle when_idle) {
  for (;;) {
    co_await run();
    // Reads and clears in one step, so three starts during a run cause one more run, not three.
    if (flags.again.exchange(false)) continue;
    flags.running.store(false);
    // A start may have seen `running` still set just before it was cleared: take
    // the task back and run again, unless a new task already took over.
    if (!flags.again.load() || flags.running.exchange(true)) break;
    // Cleared before the next run begins, so a start that arrives during that run is counted anew.
    flags.again.store(false);
  }
  if (when_idle) when_idle();
}

bool files_present(std::string_view id, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (!model_file(id, name)) return false;
  return true;
}

std::string_view task_name(AnalysisPass pass) {
  switch (pass) {
    case AnalysisPass::speech: return "speech_pass";
    case AnalysisPass::captions: return "captions_pass";
    case AnalysisPass::ocr: return "ocr_pass";
    case AnalysisPass::faces: return "faces_pass";
    case AnalysisPass::places: return "places_pass";
    case AnalysisPass::text_vectors: return "textvec_pass";
  }
  return "pass";
}

// The pass that waits for this downloadable model ("whisper-base" -> speech, ...).
std::optional<AnalysisPass> pass_for_model(std::string_view model_id) {
  if (model_id == whisper_model_id) return AnalysisPass::speech;
  if (model_id == caption_model_id) return AnalysisPass::captions;
  if (model_id == ocr_model_id) return AnalysisPass::ocr;
  if (model_id == faces_model_id) return AnalysisPass::faces;
  if (model_id == e5_model_id) return AnalysisPass::text_vectors;
  return std::nullopt;
}

}  // namespace

void launch_pass(const SpawnTask& spawn, PassFlags& flags, std::string_view name, PassRun run, PassIdle when_idle) {
  // Testing and setting in one step lets only one of two simultaneous starts spawn a task; the
  // other leaves its mark in `again`.
  if (flags.running.exchange(true)) {
    flags.again.store(true);
    return;
  }
  // pass_task takes copies of both callbacks into its own frame, so the coroutine does not depend
  // on this closure staying alive.
  spawn(name, [&flags, run = std::move(run), when_idle = std::move(when_idle)]() {
    return pass_task(flags, run, when_idle);
  });
}

bool pass_model_ready(AnalysisPass pass) {
  switch (pass) {
    case AnalysisPass::speech: return files_present(whisper_model_id, {whisper_model_file});
    case AnalysisPass::captions: return files_present(caption_model_id, {"model.gguf", "mmproj.gguf"});
    case AnalysisPass::ocr: return files_present(ocr_model_id, {"det.onnx", "rec.onnx"});
    case AnalysisPass::faces: return files_present(faces_model_id, {"yunet.onnx", "sface.onnx"});
    case AnalysisPass::places: return true;
    case AnalysisPass::text_vectors: return text_model_files().has_value();
  }
  return false;
}


void PassScheduler::plug(AnalysisPass pass, PassRun run, PassIdle when_idle) {
  std::lock_guard l(mutex_);
  plugged_[pass] = Plugged{std::move(run), std::move(when_idle)};
}

void PassScheduler::start(AnalysisPass pass) {
  if (!pass_model_ready(pass)) return;
  Plugged p;
  {
    // The lock covers only the lookup and the copy. Launching under it could deadlock, since an
    // idle callback may call start again and the mutex is not recursive.
    std::lock_guard l(mutex_);
    auto it = plugged_.find(pass);
    if (it == plugged_.end()) return;
    p = it->second;
  }
  // The enum value is the index into flags_, so a new pass also needs a larger array.
  launch_pass(spawn_, flags_[static_cast<int>(pass)], task_name(pass), std::move(p.run), std::move(p.when_idle));
}

void PassScheduler::start_library_passes() {
  for (auto pass : {AnalysisPass::speech, AnalysisPass::captions, AnalysisPass::ocr, AnalysisPass::faces,
                    AnalysisPass::places})
    start(pass);
}

void PassScheduler::start_for_model(std::string_view model_id) {
  if (auto pass = pass_for_model(model_id)) start(*pass);
}

}  // namespace tovimar
