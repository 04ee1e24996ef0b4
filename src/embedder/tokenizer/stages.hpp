#pragma once
// The stages of a tokenizer.json pipeline, each built from its JSON description:
// normalisers, pre-tokenisers, the token model (BPE, Unigram) and post-processors,
// one file each.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tovimar {

// A piece of text on its way to the model; at_start: it begins where the input began.
struct Piece {
  std::string text;
  bool at_start = false;
};

using NormalizeStep = std::function<Result<std::string>(std::string)>;
using PreTokenizeStep = std::function<void(std::vector<Piece>&)>;

class TokenModel {
 public:
  virtual ~TokenModel() = default;
  // Appends the ids of one pre-tokenised word.
  virtual Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

struct PostProcessor {
  std::size_t added_count = 0;  // special tokens added to one sequence
  std::function<std::vector<std::uint32_t>(std::vector<std::uint32_t>)> apply;
};

Result<NormalizeStep> build_normalizer(const nlohmann::json& v);
Result<PreTokenizeStep> build_pre_tokenizer(const nlohmann::json& v);
Result<std::unique_ptr<TokenModel>> build_token_model(const nlohmann::json& v);
Result<PostProcessor> build_post_processor(const nlohmann::json& v);

// Letters and digits of every script (for single-word added tokens).
bool is_alphanumeric(char32_t c);

}  // namespace tovimar
