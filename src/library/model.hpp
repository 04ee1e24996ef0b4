#pragma once
// Loading the image/text embedder of the configured model into the application state.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <optional>

#include "util/result.hpp"

namespace tovimar {

struct Embedder;

// The loaded image/text embedder and the model it was loaded for. The lock is
// held for a whole load, so concurrent first callers share one load.
struct EmbedderSlot {
  std::mutex mutex;
  std::shared_ptr<Embedder> embedder;
  std::string model_id;
  // The model last reported as not downloaded: that expected state is logged once.
  std::string reported_missing;
};

// The shared embedder of the model that the settings choose, loading it on first
// use and again once the settings choose another model (holders of the old one keep it).
// Error: "模型未下载：{id}。请在「设置」中下载模型后再试。" when no folder holds its files,
// else the text of the failed load step; nothing is cached then, so the next call retries.
Result<std::shared_ptr<Embedder>> ensure_embedder(EmbedderSlot& slot);

// The folder to load: the model's download folder, its development folder, or the
// development folder `siglip`, the first that holds vision.onnx.
std::optional<std::filesystem::path> embedder_model_dir(const std::string& model_id);

// Drops the cached embedder (holders keep theirs).
void drop_embedder(EmbedderSlot& slot);

}  // namespace tovimar
