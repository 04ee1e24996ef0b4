/*
 * Turns short texts into unit vectors with an ONNX text encoder. The two model files are looked up
 * first, open_text_encoder builds a session and a tokenizer from them, and the slot keeps the
 * finished encoder so that later calls share it. encode_e5 then tokenizes a batch, pads it into
 * one rectangle, runs the session once and pools the token vectors of a text into a single vector.
 * Tokenizing and pooling happen outside the session lock, which covers just the run.
 */
#include "embedder/e5.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "log/log.hpp"
#include "inference/exit_guard.hpp"
#include "inference/model_files.hpp"
#include "inference/runtime_library.hpp"

namespace tovimar {

namespace {

constexpr std::string_view e5_log_target = "tovimar_lib::index::textvec";

}  // namespace

std::optional<TextModelFiles> text_model_files() {
  auto model = model_file(e5_model_id, "model.onnx");
  if (!model) return std::nullopt;
  auto tokenizer = model_file(e5_model_id, "tokenizer.json");
  if (!tokenizer) return std::nullopt;
  return TextModelFiles{*model, *tokenizer};
}

Result<std::shared_ptr<TextEncoder>> open_text_encoder(const TextModelFiles& files) {
  auto session = open_session(files.model.parent_path(), files.model.filename().string(), /*accelerated=*/false);
  if (!session) {
    log_warn(e5_log_target, "text model failed to load: {}", session.error());
    return fail(session.error());
  }
  auto tokenizer = load_tokenizer(files.tokenizer);
  if (!tokenizer) {
    log_warn(e5_log_target, "text tokenizer failed to load: {}", tokenizer.error());
    return fail(tokenizer.error());
  }
  install_exit_guard();
  return std::make_shared<TextEncoder>(std::move(*tokenizer), std::move(*session));
}

// The lock is held through the whole load, so callers that arrive meanwhile wait and then receive
// the same encoder instead of opening a second one. encoder_ is set after success alone, which
// leaves the slot empty for a later attempt.
std::shared_ptr<TextEncoder> TextEncoderSlot::load() {
  std::lock_guard lock(mutex_);
  if (encoder_) return encoder_;
  auto files = text_model_files();
  if (!files) return nullptr;
  locate_onnx_runtime();
  auto encoder = open_text_encoder(*files);
  if (!encoder) return nullptr;
  encoder_ = *encoder;
  return encoder_;
}

Result<std::vector<std::vector<float>>> encode_e5(TextEncoder& encoder, const std::vector<std::string>& texts) {
  std::vector<std::vector<std::uint32_t>> tokens;
  tokens.reserve(texts.size());
  // Starts at 1 so that the rectangle has a column even when no text yields a token. Otherwise the
  // longest token list decides: texts of 5 and 9 tokens give len 9.
  std::size_t len = 1;
  for (const auto& text : texts) {
    tokens.push_back(TRY(encoder.tokenizer.encode(text, /*add_special_tokens=*/true, e5_max_tokens)));
    len = std::max(len, std::min(tokens.back().size(), e5_max_tokens));
  }
  const std::size_t n = texts.size();
  // Row i starts at i * len. Cells past the end of a shorter text keep id 0 and mask 0, and the
  // same mask later keeps them out of the pooling. The type ids stay 0 throughout.
  std::vector<std::int64_t> ids(n * len, 0), mask(n * len, 0), types(n * len, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& t = tokens[i];
    for (std::size_t j = 0; j < len && j < t.size(); ++j) {
      ids[i * len + j] = t[j];
      mask[i * len + j] = 1;
    }
    // A long text keeps its head and its final (separator) token.
    if (t.size() > len) ids[i * len + len - 1] = t.back();
  }
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(len)};
  std::vector<std::pair<std::string, Tensor>> inputs;
  inputs.emplace_back("input_ids", Tensor::from<std::int64_t>(shape, ids));
  inputs.emplace_back("attention_mask", Tensor::from<std::int64_t>(shape, mask));
  inputs.emplace_back("token_type_ids", Tensor::from<std::int64_t>(shape, types));
  std::vector<Tensor> outputs;
  {
    std::lock_guard lock(encoder.session_mutex);
    outputs = TRY(encoder.session.run(inputs, {"last_hidden_state"}));
  }
  if (outputs.empty() || outputs[0].type != TensorType::float32)
    return fail("output `last_hidden_state` is not a tensor of 32-bit floats");
  auto hidden = outputs[0].values<float>();
  // The pooling below computes raw pointers from n, len and e5_dim, so a different size has to
  // stop here.
  if (hidden.size() != n * len * e5_dim)
    return fail(fmt::format("output `last_hidden_state` holds {} values, expected {} x {} x {}", hidden.size(), n,
                            len, e5_dim));

  std::vector<std::vector<float>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Sums the token vectors without dividing by their number, because scaling to unit length
    // cancels that factor: a sum of (3, 4) and its mean over two tokens (1.5, 2) both become (0.6,
    // 0.8).
    std::vector<float> sum(e5_dim, 0.0f);
    for (std::size_t j = 0; j < len; ++j) {
      if (mask[i * len + j] != 1) continue;
      const float* row = hidden.data() + (i * len + j) * e5_dim;
      for (std::size_t k = 0; k < e5_dim; ++k) sum[k] += row[k];
    }
    float squares = 0;
    for (float v : sum) squares += v * v;
    // The floor keeps a zero sum from being divided by zero; such a text gets a vector of zeros.
    const float norm = std::max(std::sqrt(squares), 1e-9f);
    for (float& v : sum) v /= norm;
    out.push_back(std::move(sum));
  }
  return out;
}

}  // namespace tovimar
