#pragma once
// The `library` table: one row per sampled frame of a media file, with the
// frame's image embedding. Written by the indexing pipeline, read by search.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar {

class Store;

inline constexpr std::string_view library_table_name = "library";

// Columns in order: video_id, path, name, kind, t, dur (nullable), thumb,
// source_root, mtime, vector (embed_dim floats).
Schema library_schema(std::uint32_t embed_dim);

// One pending row of the table.
struct LibraryRow {
  std::string video_id;
  std::string path;
  std::string name;
  std::string kind;
  double t = 0;
  std::optional<double> dur;
  std::string thumb;
  std::string source_root;
  double mtime = 0;
  std::vector<float> vector;
};

// The rows as one batch in the schema's column order; a row whose vector does
// not hold embed_dim values fails the batch.
Result<RecordBatch> build_library_batch(const Schema& schema, const std::vector<LibraryRow>& rows,
                                        std::uint32_t embed_dim);

// Which embedding model filled the library table: kept in the small store table
// `library_model` beside it. Nothing when no model was recorded.
Result<std::optional<std::string>> library_model_id(Store& store);
Status record_library_model_id(Store& store, const std::string& model_id);
Status forget_library_model_id(Store& store);

}  // namespace tovimar
