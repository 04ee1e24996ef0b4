#include "analysis/passes.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "analysis/textvec/textvec.hpp"
#include "inference/model_files.hpp"
#include "inference/model_passes.hpp"

namespace tovimar {

namespace {

struct RegisteredPass {
  PassRun run;
  PassIdle when_idle;
};

std::mutex g_runs_mutex;
std::map<AnalysisPass, RegisteredPass>& registered_runs() {
  static std::map<AnalysisPass, RegisteredPass> runs;
  return runs;
}

PassFlags& flags_of(AnalysisPass pass) {
  static PassFlags flags[5];
  return flags[static_cast<int>(pass)];
}

std::optional<RegisteredPass> run_of(AnalysisPass pass) {
  std::lock_guard l(g_runs_mutex);
  auto it = registered_runs().find(pass);
  if (it == registered_runs().end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> pass_task(App& app, PassFlags& flags, PassRun run, PassIdle when_idle) {
  for (;;) {
    co_await run(app);
    if (flags.again.exchange(false)) continue;
    flags.running.store(false);
    // A start may have seen `running` still set just before it was cleared: take
    // the task back and run again, unless a new task already took over.
    if (!flags.again.load() || flags.running.exchange(true)) break;
    flags.again.store(false);
  }
  if (when_idle) when_idle(app);
}

bool files_present(App& app, std::string_view id, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (!model_file(id, name)) return false;
  return true;
}

void start_registered(App& app, AnalysisPass pass, std::string_view name) {
  auto registered = run_of(pass);
  if (!registered) return;
  launch_pass(app, flags_of(pass), name, std::move(registered->run), std::move(registered->when_idle));
}

}  // namespace

void register_analysis_pass(AnalysisPass pass, PassRun run, PassIdle when_idle) {
  std::lock_guard l(g_runs_mutex);
  registered_runs()[pass] = RegisteredPass{std::move(run), std::move(when_idle)};
}

void launch_pass(App& app, PassFlags& flags, std::string_view name, PassRun run, PassIdle when_idle) {
  if (flags.running.exchange(true)) {
    flags.again.store(true);
    return;
  }
  app.spawn(name, [&app, &flags, run = std::move(run), when_idle = std::move(when_idle)]() {
    return pass_task(app, flags, run, when_idle);
  });
}

bool whisper_model_ready(App& app) { return files_present(app, "whisper-base", {"ggml-base.bin"}); }
bool caption_model_ready(App& app) { return files_present(app, "caption-internvl3-1b", {"model.gguf", "mmproj.gguf"}); }
bool ocr_model_ready(App& app) { return files_present(app, "ocr-ppocrv6-tiny", {"det.onnx", "rec.onnx"}); }
bool faces_model_ready(App& app) { return files_present(app, "faces-yunet-sface", {"yunet.onnx", "sface.onnx"}); }

void start_speech_pass(App& app) {
  if (whisper_model_ready(app)) start_registered(app, AnalysisPass::speech, "speech_pass");
}
void start_captions_pass(App& app) {
  if (caption_model_ready(app)) start_registered(app, AnalysisPass::captions, "captions_pass");
}
void start_ocr_pass(App& app) {
  if (ocr_model_ready(app)) start_registered(app, AnalysisPass::ocr, "ocr_pass");
}
void start_faces_pass(App& app) {
  if (faces_model_ready(app)) start_registered(app, AnalysisPass::faces, "faces_pass");
}
void start_places_pass(App& app) { start_registered(app, AnalysisPass::places, "places_pass"); }

void start_library_passes(App& app) {
  start_speech_pass(app);
  start_captions_pass(app);
  start_ocr_pass(app);
  start_faces_pass(app);
  start_places_pass(app);
}

void register_download_launchers() {
  register_pass_launcher(ModelPass::speech, start_speech_pass);
  register_pass_launcher(ModelPass::captions, start_captions_pass);
  register_pass_launcher(ModelPass::ocr, start_ocr_pass);
  register_pass_launcher(ModelPass::faces, start_faces_pass);
  register_pass_launcher(ModelPass::text_vectors, start_textvec_pass);
}

}  // namespace tovimar
