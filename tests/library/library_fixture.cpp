/*
 * Fills and reads the store's tables for the library tests. The helpers take a connection from the
 * app's own store, so rows written here are what the app's commands find. The adding helpers
 * create a table on first use and append after that, so repeated calls pile up rows.
 */
#include "library_fixture.hpp"

#include <gtest/gtest.h>

#include "library/library_table.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"

namespace tovimar::test {

StoreConnection store_of(App& app) { return app.state().store.connect_blocking().value(); }

void add_library_rows(App& app, const std::vector<FrameSpec>& frames, std::uint32_t dim) {
  auto conn = store_of(app);
  auto table = open_table_if_exists(conn, "library").value();
  // The dimension shapes the table when it is created here; on later calls the batch is built from
  // the schema the table already has.
  if (!table) table = conn.store->create_table("library", library_schema(dim)).value();
  std::vector<LibraryRow> rows;
  for (const auto& f : frames)
    rows.push_back({"id", f.path, "name", "clip", f.t, 10.0, f.thumb, "/root", 0, f.vector});
  auto batch = build_library_batch(table->schema().value(), rows, dim);
  // A failed ASSERT returns from this helper alone, and the calling test goes on with its rows
  // missing.
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_TRUE(table->append(*batch));
}

void add_file_rows(App& app, const std::string& name, const std::vector<std::string>& paths) {
  auto conn = store_of(app);
  // The same two columns serve whatever table name is given.
  const Schema schema{{text_field("path"), text_field("text")}};
  auto table = open_table_if_exists(conn, name).value();
  if (!table) table = conn.store->create_table(name, schema).value();
  TextColumn p, t;
  for (const auto& path : paths) {
    p.values.push_back(path);
    t.values.push_back("words");
  }
  ASSERT_TRUE(table->append(make_batch(schema, {p, t}).value()));
}

std::optional<std::vector<std::string>> table_paths(App& app, const std::string& name) {
  auto table = open_table_if_exists(store_of(app), name).value();
  // Lets a test tell a table that was never created from one whose rows are all gone, which gives
  // an empty list.
  if (!table) return std::nullopt;
  std::vector<std::string> out;
  const auto batches = table->read_all({"path"}).value();
  for (const auto& b : batches)
    for (const auto& p : string_column(b, "path")->values) out.push_back(p);
  return out;
}

}  // namespace tovimar::test
