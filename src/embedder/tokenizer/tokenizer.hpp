#pragma once
// A reader of `tokenizer.json` documents: normaliser, pre-tokeniser, model (byte-level
// BPE or Unigram), post-processor, added and special tokens, truncation and padding.
// A Tokenizer is immutable once built and may be used from any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

class Tokenizer {
 public:
  struct Impl;

  // Builds a tokenizer from the text of a tokenizer.json document.
  static Result<Tokenizer> from_json_text(std::string_view text);

  // The token ids of a text; with add_special_tokens, the post-processor's tokens are
  // added. The document's truncation and padding apply. A caller that uses only
  // the first `used_tokens` ids says so (0: all of them).
  //
  // A text far longer than the tokens kept is cut before it is split (to
  // (kept + 1) * 64 bytes, at least 4 KiB): no token covers more than a few
  // dozen bytes, so the ids kept come from the text's first bytes, and splitting
  // the rest would cost time that grows with the square of the text's length.
  Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens = true,
                                            std::size_t used_tokens = 0) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Reads a tokenizer.json file (the file system's error text when it cannot be read).
Result<Tokenizer> load_tokenizer(const std::filesystem::path& path);

}  // namespace tovimar
