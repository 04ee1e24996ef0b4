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

class CpuBudget;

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

// One more session of the image tower, beside the embedder's own.
struct VisionLane {
  std::mutex mutex;
  OnnxSession session;
  explicit VisionLane(OnnxSession s) : session(std::move(s)) {}
};

struct Embedder {
  EmbedConfig config;
  Tokenizer tokenizer;
  std::mutex vision_mutex;
  OnnxSession vision;
  std::mutex text_mutex;
  OnnxSession text;
  unsigned image_batch = 1;  // frames the indexing gives embed_image at once
  // Sessions beside `vision` that take a share of the frames of one embed_image
  // call side by side, each on `vision_threads` intra-op threads.
  std::vector<std::unique_ptr<VisionLane>> vision_lanes;
  unsigned vision_threads = 4;

  Embedder(EmbedConfig c, Tokenizer t, OnnxSession v, OnnxSession x)
      : config(c), tokenizer(std::move(t)), vision(std::move(v)), text(std::move(x)) {}
};

// Whether the image tower's input takes several images in one run (its batch
// axis is not fixed at one).
bool vision_takes_batches(const Embedder& e);

// Checks that the towers' outputs, where their width is known, hold embed_dim values.
Status check_embedder_outputs(Embedder& e);

// The text as the text tower expects it: ASCII punctuation becomes space, white space
// runs become one space (trimmed), then the full Unicode lower-case mapping.
std::string clean_query_text(std::string_view text);

Result<Vector> embed_text(Embedder& e, std::string_view text);
Result<std::vector<float>> load_frame_image(Embedder& e, const std::filesystem::path& path);
// The vectors of `n` images laid out one after another. Several images are
// shared out over the tower's sessions (the embedder's own and its lanes) as
// far as the processor budget `cpu` grants their threads, each share in one run
// where the batch axis allows, else one run per image.
Result<std::vector<Vector>> embed_image(Embedder& e, CpuBudget& cpu, std::vector<float> pixels, std::size_t n);
// The vector of one image, in the embedder's own session.
Result<Vector> embed_pixels(Embedder& e, std::vector<float> pixels);
Result<Vector> embed_image_file(Embedder& e, const std::filesystem::path& path);

// Scales to unit length (sum of squares in order, in 32-bit floats); zeros stay zeros.
void unit_normalize(std::span<float> v);

}  // namespace tovimar
