/*
 * Connects a model id to the analysis pass that needs it: launchers sit in a map guarded by
 * g_mutex, and a launch looks one up and calls it.
 */
#include "inference/model_passes.hpp"

#include <map>
#include <mutex>

namespace tovimar {

namespace {

std::mutex g_mutex;
std::map<ModelPass, PassLauncher>& launchers() {
  static std::map<ModelPass, PassLauncher> m;
  return m;
}

}  // namespace

std::optional<ModelPass> pass_for_model(std::string_view model_id) {
  if (model_id == "whisper-base") return ModelPass::speech;
  if (model_id == "caption-internvl3-1b") return ModelPass::captions;
  if (model_id == "ocr-ppocrv6-tiny") return ModelPass::ocr;
  if (model_id == "faces-yunet-sface") return ModelPass::faces;
  if (model_id == "text-e5-small") return ModelPass::text_vectors;
  return std::nullopt;
}

void register_pass_launcher(ModelPass pass, PassLauncher launcher) {
  std::lock_guard l(g_mutex);
  // Registering the same pass again replaces its earlier launcher.
  launchers()[pass] = std::move(launcher);
}

void launch_pass_for_model(App& app, std::string_view model_id) {
  auto pass = pass_for_model(model_id);
  if (!pass) return;
  PassLauncher launcher;
  {
    // The launcher is copied out under the lock and called after its release, so a launcher that
    // registers a pass itself does not deadlock.
    std::lock_guard l(g_mutex);
    auto it = launchers().find(*pass);
    if (it == launchers().end()) return;
    launcher = it->second;
  }
  launcher(app);
}

}  // namespace tovimar
