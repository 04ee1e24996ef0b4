#include "classify/labels.hpp"

#include <limits>

#include <fmt/format.h>

#include "embedder/embedder.hpp"
#include "search/text_scoring.hpp"

namespace tovimar {

std::optional<std::pair<std::string, std::vector<float>>> label_vector(Embedder& embedder, std::string_view label) {
  auto v = embed_text(embedder, fmt::format("a photo of {}", label));
  if (!v) return std::nullopt;
  return std::pair{std::string(label), std::move(*v)};
}

std::shared_ptr<const LabelList> cached_label_vectors(LabelVectorSlot& slot, const std::shared_ptr<Embedder>& embedder) {
  std::lock_guard lock(slot.mutex);
  const bool same_embedder = !slot.made_by.owner_before(embedder) && !embedder.owner_before(slot.made_by);
  if (slot.labels && same_embedder) return slot.labels;
  auto list = std::make_shared<LabelList>();
  for (auto label : LABELS)
    if (auto entry = label_vector(*embedder, label)) list->push_back(std::move(*entry));
  slot.labels = std::move(list);
  slot.made_by = embedder;
  return slot.labels;
}

std::optional<std::size_t> best_match(std::span<const float> v, const LabelList& list) {
  if (list.empty()) return std::nullopt;
  std::size_t best = 0;
  float best_score = std::numeric_limits<float>::lowest();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const float score = dot_product(v, list[i].second);
    if (score > best_score) {
      best_score = score;
      best = i;
    }
  }
  return best;
}

}  // namespace tovimar
