/*
 * Writes rows directly into the store's tables, without running the indexing that would otherwise
 * fill them. Both writers connect, open or create their table, build one batch and append it. A
 * failure at any of these steps is reported as a test failure.
 */
#include "support/library_fixtures.hpp"

#include <gtest/gtest.h>

#include "library/store_access.hpp"
#include "store/store.hpp"

namespace tovimar::test {

// An ASSERT here returns from this function only; the calling test runs on unless it checks for a
// fatal failure itself.
void append_library_rows(App& app, const std::vector<LibraryRow>& rows, std::uint32_t dim) {
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn) << conn.error();
  const Schema schema = library_schema(dim);
  Table library = open_or_create_table(*conn, library_table_name, schema);
  auto batch = build_library_batch(schema, rows, dim);
  ASSERT_TRUE(batch) << batch.error();
  auto appended = library.append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

Table open_or_create_table(const StoreConnection& conn, std::string_view name, const Schema& schema) {
  auto existing = open_table_if_exists(conn, name);
  EXPECT_TRUE(existing) << existing.error();
  // The result wraps an optional: a missing table is no failure and leads to create_table, while a
  // failed lookup is recorded above first.
  if (existing && *existing) return **existing;
  auto created = conn.store->create_table(name, schema);
  EXPECT_TRUE(created) << created.error();
  return created ? *created : Table{};
}

void seed_faces(App& app, const std::vector<FaceRow>& rows) {
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn) << conn.error();
  Table faces = open_or_create_table(*conn, "faces", faces_schema());
  auto batch = face_rows_batch(rows);
  ASSERT_TRUE(batch) << batch.error();
  auto appended = faces.append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

}  // namespace tovimar::test
