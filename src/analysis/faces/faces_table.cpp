/*
 * Defines the layout of the faces table, turns FaceRow values into record batches of it and reads
 * the number out of a person id. The schema and the column list in face_rows_batch are matched by
 * position, so a column added or moved in one must change the same way in the other.
 */
#include "analysis/faces/faces_table.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tovimar {

Schema faces_schema() {
  return Schema{{text_field("path"), text_field("name"), text_field("kind"), text_field("source_root"),
                 f64_field("mtime"), f64_field("t"), text_field("thumb"), text_field("person"), text_field("crop"),
                 f64_field("score"), vector_field("vector", face_embedding_size)}};
}

Result<std::optional<Table>> open_faces_table(const StoreConnection& conn) {
  return open_table_if_exists(conn, faces_table_name);
}

Result<RecordBatch> face_rows_batch(const std::vector<FaceRow>& rows) {
  TextColumn path, name, kind, root, thumb, person, crop;
  F64Column mtime, t, score;
  VectorColumn vector;
  vector.dim = face_embedding_size;
  for (const auto& row : rows) {
    // The vectors lie end to end in one flat array, row i filling values 128 * i to 128 * i + 127.
    // One vector of another length would shift the rows after it, so it fails the whole batch.
    if (row.vector.size() != face_embedding_size)
      return fail(fmt::format("face vector of {} holds {} values, the table takes {}", row.frame.thumb,
                              row.vector.size(), face_embedding_size));
    path.values.push_back(row.frame.path);
    name.values.push_back(row.frame.name);
    kind.values.push_back(row.frame.kind);
    root.values.push_back(row.frame.source_root);
    mtime.values.push_back(row.frame.mtime);
    t.values.push_back(row.frame.t);
    thumb.values.push_back(row.frame.thumb);
    person.values.push_back(row.person);
    crop.values.push_back(row.crop);
    score.values.push_back(row.score);
    vector.values.insert(vector.values.end(), row.vector.begin(), row.vector.end());
  }
  return make_batch(faces_schema(), {std::move(path), std::move(name), std::move(kind), std::move(root),
                                     std::move(mtime), std::move(t), std::move(thumb), std::move(person),
                                     std::move(crop), std::move(score), std::move(vector)});
}

std::optional<std::uint64_t> person_number(std::string_view id) {
  if (id.size() < 2 || id.front() != 'p') return std::nullopt;
  std::uint64_t n = 0;
  const char* first = id.data() + 1;
  const char* last = id.data() + id.size();
  auto [end, ec] = std::from_chars(first, last, n);
  // The digits must reach the end of the id: "p12" gives 12, while "p7x" stops early and "p-3" has
  // no digit to start with. A number too large for 64 bits also gives nothing.
  if (ec != std::errc() || end != last) return std::nullopt;
  return n;
}

}  // namespace tovimar
