#pragma once
// The analysis passes that wait for a downloadable model. A pass registers its launcher
// here; a model download that completes starts the pass that uses that model.
#include <functional>
#include <optional>
#include <string_view>

namespace tovimar {

class App;

enum class ModelPass { speech, captions, ocr, faces, text_vectors };

// The pass that waits for this model, if any ("whisper-base" -> speech, ...).
std::optional<ModelPass> pass_for_model(std::string_view model_id);

// A launcher returns at once (the pass runs as its own task).
using PassLauncher = std::function<void(App&)>;
void register_pass_launcher(ModelPass pass, PassLauncher launcher);

// Starts the pass that waits for this model; nothing when no pass waits for it or none is registered.
void launch_pass_for_model(App& app, std::string_view model_id);

}  // namespace tovimar
