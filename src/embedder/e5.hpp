#pragma once
// The E5 sentence encoder (model "text-e5-small"): short texts become 384-value unit
// vectors. Callers add the role prefix themselves ("passage: {}", "query: {}").
// The encoder is loaded on first use and kept in its slot (one per application).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder/tokenizer/tokenizer.hpp"
#include "inference/onnx_session.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::size_t e5_dim = 384;
inline constexpr std::size_t e5_max_tokens = 128;

struct TextEncoder {
  Tokenizer tokenizer;
  std::mutex session_mutex;  // one run at a time
  OnnxSession session;

  TextEncoder(Tokenizer t, OnnxSession s) : tokenizer(std::move(t)), session(std::move(s)) {}
};

struct TextModelFiles {
  std::filesystem::path model;
  std::filesystem::path tokenizer;
};

// The downloadable model the encoder runs.
inline constexpr std::string_view e5_model_id = "text-e5-small";

// model.onnx and tokenizer.json of "text-e5-small", or nothing when either is missing.
std::optional<TextModelFiles> text_model_files();

// The loaded encoder, shared by its users; loaded at most once at a time.
class TextEncoderSlot {
 public:
  // The shared encoder, or nothing when the model is missing or cannot be loaded (a
  // failed load logs a warning and is tried again by the next call). Blocking.
  std::shared_ptr<TextEncoder> load();

 private:
  std::mutex mutex_;
  std::shared_ptr<TextEncoder> encoder_;
};

// Builds an encoder from the two files (the load step of TextEncoderSlot::load, without the slot).
Result<std::shared_ptr<TextEncoder>> open_text_encoder(const TextModelFiles& files);

// One unit vector per text, in order. Blocking and processor-heavy.
Result<std::vector<std::vector<float>>> encode_e5(TextEncoder& encoder, const std::vector<std::string>& texts);

}  // namespace tovimar
