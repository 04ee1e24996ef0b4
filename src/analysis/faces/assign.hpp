#pragma once
// Assigning the faces of one batch of frames to people (online clustering: one
// pass over the faces, nothing reassigned later) and turning the batch into
// rows of the `faces` table.
#include <cstdint>
#include <vector>

#include "analysis/faces/faces_table.hpp"
#include "analysis/faces/registry.hpp"
#include "util/result.hpp"

namespace tovimar {

// A face joins the most similar person when the cosine similarity is at least this.
inline constexpr float same_person_similarity = 0.4f;

// Assigns the faces to the registry's people in walk order (frames in batch
// order, faces in frame order), creating people as needed, and answers the
// rows: first a placeholder for every frame without faces, then one row per
// face. New ids continue from max(next, `id_floor`, the largest id listed).
// `faces` holds one list per frame of `frames`.
std::vector<FaceRow> assign_faces(Registry& registry, const std::vector<FrameRow>& frames,
                                  const std::vector<std::vector<DetectedFace>>& faces, std::uint64_t id_floor);

// The batch step of the faces pass: placeholders only (without touching the
// registry) when no frame has a face; otherwise, under the registry lock, the
// registry is loaded, assigned to and written back. A registry that cannot be
// loaded or written fails the batch, so no row names a person the file lacks.
// Blocking.
Result<std::vector<FaceRow>> assign_batch(PeopleRegistry& people, const std::vector<FrameRow>& frames,
                                          const std::vector<std::vector<DetectedFace>>& faces,
                                          std::uint64_t id_floor);

// A placeholder row: the frame marked as scanned, without a face.
FaceRow placeholder_row(const FrameRow& frame);

}  // namespace tovimar
