#include "support/library_fixtures.hpp"

#include <gtest/gtest.h>

#include "library/store_access.hpp"
#include "store/store.hpp"

namespace tovimar::test {

void append_library_rows(App& app, const std::vector<LibraryRow>& rows, std::uint32_t dim) {
  auto conn = connect_store_blocking(app.state().store);
  ASSERT_TRUE(conn) << conn.error();
  const Schema schema = library_schema(dim);
  auto existing = open_table_if_exists(*conn, library_table_name);
  ASSERT_TRUE(existing) << existing.error();
  Table library;
  if (*existing) {
    library = **existing;
  } else {
    auto created = conn->store->create_table(library_table_name, schema);
    ASSERT_TRUE(created) << created.error();
    library = *created;
  }
  auto batch = build_library_batch(schema, rows, dim);
  ASSERT_TRUE(batch) << batch.error();
  auto appended = library.append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

}  // namespace tovimar::test
