#pragma once
// Rows written straight into the library table, for tests of what reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/faces/faces_table.hpp"
#include "app/app.hpp"
#include "library/library_table.hpp"
#include "library/store_access.hpp"

namespace tovimar::test {

// Appends the rows to the `library` table, creating it with vectors of `dim`
// floats when it is missing.
void append_library_rows(App& app, const std::vector<LibraryRow>& rows, std::uint32_t dim);

// The table, created with `schema` when it does not exist yet.
Table open_or_create_table(const StoreConnection& conn, std::string_view name, const Schema& schema);

// Writes rows straight into the `faces` table (created when missing).
void seed_faces(App& app, const std::vector<FaceRow>& rows);

// Every batch of the table `open_table` opens, with `columns` (all when empty);
// none while the table does not exist. Failures are test failures.
template <class Open>
std::vector<RecordBatch> table_batches(App& app, Open open_table, const std::vector<std::string>& columns = {}) {
  auto conn = app.state().store.connect_blocking();
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) return {};
  Result<std::optional<Table>> table = open_table(*conn);
  EXPECT_TRUE(table) << table.error();
  if (!table || !*table) return {};
  auto batches = (*table)->read_all(columns);
  EXPECT_TRUE(batches) << batches.error();
  if (!batches) return {};
  return std::move(*batches);
}

// thumb -> text of a per-frame text table (captions, on-screen text), opened by
// `open_table`; empty while the table does not exist. One row per frame.
template <class Open>
std::map<std::string, std::string> texts_by_thumb(App& app, Open open_table) {
  std::map<std::string, std::string> out;
  for (const auto& b : table_batches(app, open_table, {"thumb", "text"}))
    for (std::size_t r = 0; r < b.num_rows(); ++r)
      EXPECT_TRUE(out.emplace(string_column(b, "thumb")->values[r], string_column(b, "text")->values[r]).second)
          << "one row per frame";
  return out;
}

}  // namespace tovimar::test
