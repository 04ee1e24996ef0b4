/*
 * Writes frame rows for the search tests: it opens or creates the `library` table, expands each
 * frame into a full library row and appends them all as one batch.
 */
#include "library_fixture.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library/library_table.hpp"
#include "library/path_hash.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"

namespace tovimar::test {


// A failed ASSERT only returns from this function, so the calling test runs on unless it checks
// for the failure.
void write_library_rows(App& app, std::uint32_t dim, const std::vector<FrameRow>& rows) {
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn) << conn.error();
  auto existing = open_table_if_exists(*conn, "library");
  ASSERT_TRUE(existing) << existing.error();
  Table table;
  // An existing table is used with the schema it has; `dim` then shapes only the batch.
  if (*existing) {
    table = **existing;
  } else {
    auto made = conn->store->create_table("library", library_schema(dim));
    ASSERT_TRUE(made) << made.error();
    table = *made;
  }
  std::vector<LibraryRow> library_rows;
  for (const auto& r : rows) {
    const std::filesystem::path p(r.path);
    library_rows.push_back(LibraryRow{path_hash(r.path), r.path, p.filename().string(), r.kind, r.t, r.dur,
                                      fmt::format("{}@{}.jpg", r.path, r.t), p.parent_path().string(), 0, r.vector});
  }
  auto batch = build_library_batch(library_schema(dim), library_rows, dim);
  ASSERT_TRUE(batch) << batch.error();
  auto appended = table.append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

}  // namespace tovimar::test
