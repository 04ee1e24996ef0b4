/*
 * Embeds the label prompts and finds the list entry that scores highest for a given vector.
 * cached_label_vectors fills the slot through label_vector, one prompt at a time, and a
 * LabelMatrix built from such a list answers best_match. The matrix keeps spans into the list for
 * entries of unusual length, so the list must outlive it.
 */
#include "classify/labels.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "embedder/embedder.hpp"
#include "search/text_meaning.hpp"
#include "store/vector_matrix.hpp"

namespace tovimar {

std::optional<std::pair<std::string, std::vector<float>>> label_vector(Embedder& embedder, std::string_view label) {
  auto v = embed_text(embedder, fmt::format("a photo of {}", label));
  if (!v) return std::nullopt;
  return std::pair{std::string(label), std::move(*v)};
}

std::shared_ptr<const LabelList> cached_label_vectors(LabelVectorSlot& slot, const std::shared_ptr<Embedder>& embedder) {
  std::lock_guard lock(slot.mutex);
  // Neither pointer ordering before the other means that both share one owner. This needs no lock
  // on the weak pointer, and an expired one cannot match a new embedder that reuses the old
  // address.
  const bool same_embedder = !slot.made_by.owner_before(embedder) && !embedder.owner_before(slot.made_by);
  if (slot.labels && same_embedder) return slot.labels;
  auto list = std::make_shared<LabelList>();
  for (auto label : LABELS)
    if (auto entry = label_vector(*embedder, label)) list->push_back(std::move(*entry));
  slot.labels = std::move(list);
  slot.made_by = embedder;
  return slot.labels;
}

LabelMatrix::LabelMatrix(const LabelList& list, std::size_t dim) : dim_(dim), entries_(list.size()) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& v = list[i].second;
    // With dim 512 and entry lengths 512, 3, 512, entry_of_ becomes {0, 2} and odd_ holds entry 1,
    // so matrix row 1 stands for list entry 2.
    if (v.size() == dim_ && dim_ > 0) {
      data_.insert(data_.end(), v.begin(), v.end());
      entry_of_.push_back(i);
    } else {
      odd_.emplace_back(i, std::span<const float>(v));
    }
  }
}

std::optional<std::size_t> LabelMatrix::best_match(std::span<const float> v) const {
  if (entries_ == 0) return std::nullopt;
  constexpr std::size_t stack_entries = 64;
  std::array<float, stack_entries> on_stack;
  std::vector<float> on_heap;
  float* scores = on_stack.data();
  if (entries_ > stack_entries) {
    on_heap.resize(entries_);
    scores = on_heap.data();
  }
  // The kernel takes one length for both sides, so a vector of another length is scored row by row
  // instead.
  if (v.size() == dim_) {
    std::array<float, stack_entries> matrix_scores;
    std::vector<float> more;
    float* got = entry_of_.size() > stack_entries ? (more.resize(entry_of_.size()), more.data()) : matrix_scores.data();
    dot_products(v.data(), data_.data(), entry_of_.size(), dim_, got);
    for (std::size_t j = 0; j < entry_of_.size(); ++j) scores[entry_of_[j]] = got[j];
  } else {
    for (std::size_t j = 0; j < entry_of_.size(); ++j)
      scores[entry_of_[j]] = dot_product(v, {data_.data() + j * dim_, dim_});
  }
  for (const auto& [i, entry] : odd_) scores[i] = dot_product(v, entry);
  std::size_t best = 0;
  float best_score = std::numeric_limits<float>::lowest();
  for (std::size_t i = 0; i < entries_; ++i)
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = i;
    }
  return best;
}

}  // namespace tovimar
