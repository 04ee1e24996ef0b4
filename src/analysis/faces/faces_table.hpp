#pragma once
// The `faces` table: one row per face found in a sampled frame (its embedding,
// its person and its crop), or one placeholder row for a scanned frame without
// faces (empty person and crop, score 0, 128 zeros). A frame is identified by
// its thumbnail path; all rows of one frame carry the same seven frame columns.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::string_view faces_table_name = "faces";
inline constexpr std::uint32_t face_embedding_size = 128;

// One sampled frame of the library table.
struct FrameRow {
  std::string path;
  std::string name;
  std::string kind;
  std::string source_root;
  double mtime = 0;
  double t = 0;
  std::string thumb;
};

// One row of the `faces` table.
struct FaceRow {
  FrameRow frame;
  std::string person;         // "p3"; empty in a placeholder
  std::string crop;           // empty in a placeholder
  std::vector<float> vector;  // the face's own embedding (128 values)
  double score = 0;           // detection score; 0 in a placeholder
};

// One embedded face of a frame, ready to be assigned to a person.
struct DetectedFace {
  std::vector<float> embedding;  // L2-normalised
  std::string crop;              // crop file path (recorded even when its save failed)
  FrameRow frame;
  float quality = 0;             // as a cover picture: min(width, 200) * score / 200
  double score = 0;              // detection score
};

// path, name, kind, source_root (text), mtime, t (f64), thumb, person, crop
// (text), score (f64), vector (128 floats); none nullable.
Schema faces_schema();

// The `faces` table, or nothing when the store has none (never creates it). Blocking.
Result<std::optional<Table>> open_faces_table(const StoreConnection& conn);

// The rows as one record batch in list order; fails when a vector does not
// hold exactly 128 values.
Result<RecordBatch> face_rows_batch(const std::vector<FaceRow>& rows);

// The number of a person id: 7 for "p7"; nothing for any other form.
std::optional<std::uint64_t> person_number(std::string_view id);

}  // namespace tovimar
