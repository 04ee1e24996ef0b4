#pragma once
// The image/text embedder: frames, photos and sentences become vectors of one shared
// space. An Embedder is loaded once (index/model.hpp) and shared by reference; its two
// sessions each have their own lock, so text and image embeddings may run in parallel.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/tokenizer/tokenizer.hpp"
#include "inference/onnx_session.hpp"
#include "util/json_records.hpp"
#include "util/result.hpp"

namespace tovimar {

using Vector = std::vector<float>;

// The model folder's config.json.
struct EmbedConfig {
  std::uint32_t image_size = 0;
  std::array<float, 3> mean{};
  std::array<float, 3> std{};
  std::uint64_t max_text_len = 0;
  std::uint32_t pad_token_id = 0;
  std::uint64_t embed_dim = 0;
  bool normalize_embeddings = false;
};

template <>
struct JsonReader<EmbedConfig> {
  static Result<EmbedConfig> read(const json& v);
};

// Parses config.json text (a repeated member or trailing text is an error).
Result<EmbedConfig> parse_embed_config(std::string_view text);

struct Embedder {
  EmbedConfig config;
  Tokenizer tokenizer;
  std::mutex vision_mutex;
  OnnxSession vision;
  std::mutex text_mutex;
  OnnxSession text;
  unsigned image_batch = 1;  // frames per run of the image tower (CPU sessions)

  Embedder(EmbedConfig c, Tokenizer t, OnnxSession v, OnnxSession x)
      : config(c), tokenizer(std::move(t)), vision(std::move(v)), text(std::move(x)) {}
};

// Checks that the towers' outputs, where their width is known, hold embed_dim values.
Status check_embedder_outputs(Embedder& e);

// The text as the text tower expects it: ASCII punctuation becomes space, white space
// runs become one space (trimmed), then the full Unicode lower-case mapping.
std::string clean_query_text(std::string_view text);

Result<Vector> embed_text(Embedder& e, std::string_view text);
Result<std::vector<float>> load_frame_image(Embedder& e, const std::filesystem::path& path);
Result<std::vector<Vector>> embed_image(Embedder& e, std::vector<float> pixels, std::size_t n);
Result<Vector> embed_pixels(Embedder& e, std::vector<float> pixels);
Result<Vector> embed_image_file(Embedder& e, const std::filesystem::path& path);

// Scales to unit length (sum of squares in order, in 32-bit floats); zeros stay zeros.
void unit_normalize(std::span<float> v);

}  // namespace tovimar
