/*
 * Finds the folder of the embedding model named in the settings, loads its tokenizer and sessions,
 * and keeps the result in an EmbedderSlot. ensure_embedder reads the settings on each call, so a
 * changed model is loaded by the next call. The slot's mutex is held during the whole load:
 * callers arriving meanwhile wait and then share the same embedder. Because it is handed out as a
 * shared pointer, a caller can go on using an embedder the slot has let go.
 */
#include "library/model.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"
#include "embedder/embedder.hpp"
#include "inference/exit_guard.hpp"
#include "inference/model_files.hpp"
#include "inference/runtime_library.hpp"
#include "library/settings.hpp"
#include "util/atomic_file.hpp"
#include "util/cpu_budget.hpp"

namespace tovimar {

namespace {

constexpr std::string_view model_log_target = "tovimar_lib::index::model";
// Sessions of the image tower, and the frames of one clip it is given at once.
constexpr unsigned embedder_vision_sessions = 2;
constexpr unsigned embedder_image_batch = 8;

std::string missing_model_text(const std::string& model_id) {
  return fmt::format("模型未下载：{}。请在「设置」中下载模型后再试。", model_id);
}

// With the error code given, a folder that cannot be examined counts as having no image tower and
// does not throw.
bool has_vision(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / "vision.onnx", ec);
}

Result<std::shared_ptr<Embedder>> load_embedder(const std::string& model_id) {
  auto dir = embedder_model_dir(model_id);
  if (!dir) return fail(missing_model_text(model_id));
  log_info(model_log_target, "loading embedder {} from {}", model_id, dir->string());
  locate_onnx_runtime();
  auto config_text = TRY(read_whole_file(*dir / "config.json"));
  auto config = TRY(parse_embed_config(config_text));
  auto tokenizer = load_tokenizer(*dir / "tokenizer.json");
  if (!tokenizer) return fail(fmt::format("加载 tokenizer 失败: {}", tokenizer.error()));
  std::error_code ignored;
  // Failure to delete this folder is ignored, and a missing one is no error, so neither stops the
  // load.
  std::filesystem::remove_all(*dir / "coreml-cache", ignored);
  // The image tower keeps the processor busy with two sessions side by side,
  // each on half the cores (a single run scales poorly past a few threads).
  const unsigned vision_threads = std::max(1u, usable_cores() / embedder_vision_sessions);
  auto vision = TRY(build_session(*dir, "vision.onnx", static_cast<int>(vision_threads)));
  auto text = TRY(build_session(*dir, "text.onnx"));
  install_exit_guard();
  auto embedder = std::make_shared<Embedder>(config, std::move(*tokenizer), std::move(vision), std::move(text));
  // Comes before the embedder is returned, so one whose outputs do not pass is not put in the
  // slot.
  TRY_STATUS(check_embedder_outputs(*embedder));
  embedder->vision_threads = vision_threads;
  embedder->image_batch = embedder_image_batch;
  // The first session is already built, so k counts the extra ones. With 8 usable cores each
  // session gets 4 threads and one extra is built; with 1 core the thread count is raised from 0
  // to 1 and no extra is built.
  for (unsigned k = 1; k < embedder_vision_sessions && usable_cores() >= 2 * k; ++k) {
    auto lane = build_session(*dir, "vision.onnx", static_cast<int>(vision_threads));
    // Extra sessions are optional: on failure the embedder is still returned with those it has.
    if (!lane) {
      log_warn(model_log_target, "a second session of the image tower did not load: {}", lane.error());
      break;
    }
    embedder->vision_lanes.push_back(std::make_unique<VisionLane>(std::move(*lane)));
  }
  return embedder;
}

}  // namespace

std::optional<std::filesystem::path> embedder_model_dir(const std::string& model_id) {
  if (auto dir = model_dir(model_id); dir && has_vision(*dir)) return *dir;
  if (auto dev = development_model_dir(model_id); dev && has_vision(*dev)) return *dev;
  // The last choice does not depend on the id asked for. As with the others, a folder without
  // vision.onnx is passed over.
  if (auto dev = development_model_dir("siglip"); dev && has_vision(*dev)) return *dev;
  return std::nullopt;
}

Result<std::shared_ptr<Embedder>> ensure_embedder(EmbedderSlot& slot) {
  std::lock_guard lock(slot.mutex);
  const std::string model_id = load_settings().model_id;
  if (slot.embedder && slot.model_id == model_id) return slot.embedder;
  // Let go before loading, so the slot does not hold the old model beside the new one. If the load
  // fails the slot stays empty and the next call tries again.
  slot.embedder.reset();
  if (!embedder_model_dir(model_id)) {
    // Not downloaded yet (the first start before a model is chosen): expected, not an error.
    if (slot.reported_missing != model_id)
      log_info(model_log_target, "embedder {} is not downloaded yet", model_id);
    // Remembered so that repeated calls for the same missing model log it once; another id is
    // logged again, and a successful load clears the note.
    slot.reported_missing = model_id;
    return fail(missing_model_text(model_id));
  }
  auto loaded = load_embedder(model_id);
  if (!loaded) {
    log_error(model_log_target, "embedder {} failed to load: {}", model_id, loaded.error());
    return loaded;
  }
  log_info(model_log_target, "embedder {} loaded", model_id);
  slot.reported_missing.clear();
  slot.embedder = *loaded;
  slot.model_id = model_id;
  return loaded;
}

// The slot's model_id stays, but ensure_embedder also needs a non-null embedder to reuse the slot,
// so the next call loads again.
void drop_embedder(EmbedderSlot& slot) {
  std::lock_guard lock(slot.mutex);
  slot.embedder.reset();
}

}  // namespace tovimar
