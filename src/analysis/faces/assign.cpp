/*
 * Groups faces into people by online clustering: each face is compared with every person's
 * centroid, then folded into the closest one or made the first face of a new person. The registry
 * changes during the walk, so a later face can join a person created earlier in the same batch.
 * For a batch with faces, assign_batch wraps the walk in one locked load, change and write.
 */
#include "analysis/faces/assign.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovimar {

namespace {

// The dot product is the cosine only for unit vectors, which is why join normalises the centroid
// again after each face.
float similarity(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t len = std::min(a.size(), b.size());
  float dot = 0;
  for (std::size_t k = 0; k < len; ++k) dot += a[k] * b[k];
  return dot;
}

// Returns the highest number in use, not a free one, so the caller increments before naming: next
// 4, floor 6 and a listed p9 give 9, and the new person is p10.
std::uint64_t first_free_number(const Registry& registry, std::uint64_t id_floor) {
  std::uint64_t next = std::max(registry.next, id_floor);
  for (const auto& p : registry.people)
    if (auto n = person_number(p.id)) next = std::max(next, *n);
  return next;
}

// Folds the face into the person's running mean.
void join(Person& person, const DetectedFace& face) {
  const float n = static_cast<float>(person.n);
  const std::size_t len = std::min(person.centroid.size(), face.embedding.size());
  for (std::size_t k = 0; k < len; ++k) person.centroid[k] = (person.centroid[k] * n + face.embedding[k]) / (n + 1);
  normalize_l2(person.centroid);
  // The count saturates, because a count wrapped to 0 would let the next face replace the whole
  // centroid.
  if (person.n < std::numeric_limits<std::uint32_t>::max()) ++person.n;
  if (face.quality > person.cover_q) {
    person.cover = face.crop;
    person.cover_q = face.quality;
  }
}

}  // namespace

FaceRow placeholder_row(const FrameRow& frame) {
  return FaceRow{frame, "", "", std::vector<float>(face_embedding_size, 0.0f), 0.0};
}

std::vector<FaceRow> assign_faces(Registry& registry, const std::vector<FrameRow>& frames,
                                  const std::vector<std::vector<DetectedFace>>& faces, std::uint64_t id_floor) {
  std::vector<FaceRow> rows;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (i >= faces.size() || faces[i].empty()) rows.push_back(placeholder_row(frames[i]));

  registry.next = first_free_number(registry, id_floor);
  for (const auto& frame_faces : faces) {
    for (const auto& face : frame_faces) {
      Person* best = nullptr;
      float best_similarity = 0;
      for (auto& person : registry.people) {
        const float s = similarity(face.embedding, person.centroid);
        // A NaN kept as the best would make each later comparison false and block a real match.
        if (std::isnan(s)) continue;
        if (!best || s >= best_similarity) {  // ties: the later person wins
          best = &person;
          best_similarity = s;
        }
      }
      std::string id;
      if (best && best_similarity >= same_person_similarity) {
        join(*best, face);
        id = best->id;
      } else {
        ++registry.next;
        id = "p" + std::to_string(registry.next);
        registry.people.push_back(Person{id, "", face.embedding, 1, face.crop, face.quality});
      }
      rows.push_back(FaceRow{face.frame, std::move(id), face.crop, face.embedding, face.score});
    }
  }
  return rows;
}

Result<std::vector<FaceRow>> assign_batch(PeopleRegistry& people, const std::vector<FrameRow>& frames,
                                          const std::vector<std::vector<DetectedFace>>& faces,
                                          std::uint64_t id_floor) {
  const bool any_face = std::any_of(faces.begin(), faces.end(), [](const auto& f) { return !f.empty(); });
  if (!any_face) {
    Registry untouched;
    return assign_faces(untouched, frames, faces, id_floor);
  }

  // Held from load to write, so two batches cannot load the same state and overwrite each other's
  // people.
  std::lock_guard lock(people.lock);
  Registry registry = TRY(load_registry_for_change());
  auto rows = assign_faces(registry, frames, faces, id_floor);
  TRY_STATUS(write_registry(registry));
  return rows;
}

}  // namespace tovimar
