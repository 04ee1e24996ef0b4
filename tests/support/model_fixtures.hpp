#pragma once
// Tiny models for the embedder, indexing and search tests, written with python3-onnx.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tovimar::test {

std::filesystem::path embed_data(const std::string& name);

// A vision tower over 8x8 pictures whose embedding is the mean of each colour channel.
void make_mean_colour_vision(const std::filesystem::path& file);

// A model folder for the image/text embedder with the hand-made BPE tokenizer:
// vision = mean colour of the normalised pixels (3 values); text = mean of token
// embeddings where "red", "green" and "blue" lie on the colour axes.
// `embed_dim` is what config.json claims (3 matches the towers).
void make_dual_encoder(const std::filesystem::path& dir, std::uint64_t embed_dim = 3,
                       bool normalize = true, int max_text_len = 6);

// An E5-shaped model (input_ids, attention_mask, token_type_ids -> last_hidden_state
// [n, L, 384]): token id t contributes the unit vector on feature t % 384, plus a
// constant on feature 383 so that no row is all zeros.
void make_e5_model(const std::filesystem::path& dir);

}  // namespace tovimar::test
