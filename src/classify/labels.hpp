#pragma once
// Zero-shot labels: the fixed label words, the text vectors of their prompts
// ("a photo of {}") cached per embedding model, and the choice of the best
// matching entry of a list of vectors.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovimar {

struct Embedder;

// The label words in label-number order. The interface matches these texts
// exactly: never translate, re-case or re-word them.
inline constexpr std::array<std::string_view, 32> LABELS = {
    "ocean",    "beach",      "coastline",   "mountain",    "forest",     "desert",   "river",
    "waterfall", "city",      "street",      "night scene", "neon lights", "market",  "indoor",
    "kitchen",  "food",       "aerial view", "drone shot",  "close up",   "wide shot", "portrait",
    "a person", "a crowd of people", "a car", "an animal",  "snow",       "rain",     "sunset",
    "clouds",   "timelapse",  "daytime",     "golden hour"};

// (label text, text vector of its prompt) in LABELS order, without the labels
// whose prompt could not be embedded.
using LabelList = std::vector<std::pair<std::string, std::vector<float>>>;

// The label list and the embedder that made it: built again when asked with
// another embedder (another model). A list handed out stays valid.
struct LabelVectorSlot {
  std::mutex mutex;
  std::weak_ptr<const Embedder> made_by;
  std::shared_ptr<const LabelList> labels;
  // The scene folders' prompts, kept the same way.
  std::weak_ptr<const Embedder> folders_made_by;
  std::shared_ptr<const LabelList> folders;
};

// The label's prompt embedded; nothing when the embedding fails.
std::optional<std::pair<std::string, std::vector<float>>> label_vector(Embedder& embedder, std::string_view label);

// The cached list, built under the slot's lock on first use (concurrent callers
// wait and share it). A shorter or empty list is cached too. Blocking.
std::shared_ptr<const LabelList> cached_label_vectors(LabelVectorSlot& slot, const std::shared_ptr<Embedder>& embedder);

// A list's vectors in one contiguous matrix, scored against many vectors of
// `dim` values by the store's vectorised kernel (the products summed in lanes
// rather than in index order); an entry of another length is scored over the
// shorter length, in index order.
class LabelMatrix {
 public:
  LabelMatrix(const LabelList& list, std::size_t dim);
  // The entry with the highest dot product with `v`; the first of equal
  // scores wins, and the first entry when no score beats the lowest finite
  // float (NaN). Nothing for an empty list.
  std::optional<std::size_t> best_match(std::span<const float> v) const;

 private:
  std::size_t dim_ = 0;
  std::size_t entries_ = 0;
  std::vector<float> data_;                          // the entries of length dim_, in list order
  std::vector<std::size_t> entry_of_;                // their positions in the list
  std::vector<std::pair<std::size_t, std::span<const float>>> odd_;  // the other entries
};

}  // namespace tovimar
