/*
 * Supplies the in-memory matrix of a vector column for one table version, from the cache or by
 * reading the side table in the caller's transaction.
 */
#include "store/vector_copies.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tovimar::store_detail {

Result<std::shared_ptr<const VectorMatrix>> matrix_at(TableState& t, Conn& conn, const Field& field,
                                                      std::uint64_t version) {
  auto cached = [&]() -> std::shared_ptr<const VectorMatrix> {
    std::lock_guard g(t.cache_mutex);
    auto it = t.vectors.find(field.name);
    if (it != t.vectors.end() && it->second.matrix && it->second.version == version) return it->second.matrix;
    return nullptr;
  };
  if (auto m = cached()) return m;
  std::lock_guard build(t.build_mutex);
  // Another thread may have loaded this version while this one waited for build_mutex; checking
  // again spares a second full load.
  if (auto m = cached()) return m;

  auto matrix = std::make_shared<VectorMatrix>(field.dim);
  // VectorMatrix bisects by key, so the rows must arrive in ascending order.
  auto s = TRY(Stmt::make(conn, fmt::format("SELECT {0}, v FROM {1} ORDER BY {0}", key_column,
                                            vector_table(t.uid, field.name))));
  const std::size_t bytes = std::size_t{field.dim} * sizeof(float);
  std::vector<float> row(field.dim);
  while (TRY(s.step())) {
    if (sqlite3_column_type(s.get(), 1) == SQLITE_NULL) continue;
    const void* blob = sqlite3_column_blob(s.get(), 1);
    if (static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 1)) != bytes || !blob)
      return fail(fmt::format("store: corrupt vector in column `{}`", field.name));
    std::memcpy(row.data(), blob, bytes);
    matrix->push_back(sqlite3_column_int64(s.get(), 0), row.data());
  }
  std::shared_ptr<const VectorMatrix> done = std::move(matrix);
  std::lock_guard g(t.cache_mutex);
  auto& slot = t.vectors[field.name];
  // A reader on an older snapshot must not replace a newer copy: with version 7 cached, a load of
  // version 6 is returned to its caller but not stored.
  if (!slot.matrix || slot.version < version) {
    slot.matrix = done;
    slot.version = version;
  }
  return done;
}

}  // namespace tovimar::store_detail
