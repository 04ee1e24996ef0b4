/*
 * Fills an app's store with small tables for the search tests. Each seeding function opens its
 * table, creating it when it does not exist, turns the given items into columns and appends them
 * as one batch. Seeding a table again therefore adds rows to those already there. Failures are
 * reported as gtest failures of the running test.
 */
#include "seed.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library/library_table.hpp"
#include "library/path_hash.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"
#include "search/text_search.hpp"
#include "support/library_fixtures.hpp"

namespace tovimar::test {

namespace {

// The width of the vectors; schema, rows and batch builder have to agree on it.
constexpr std::uint32_t dim = 4;

std::string stem(const std::string& path) { return file_stem_of(path); }

// ASSERT macros return without a value and cannot be used here, so a failed connection is recorded
// with EXPECT and an empty Table is returned.
Table open_or_create(App& app, const std::string& name, const Schema& schema) {
  auto conn = app.state().store.connect_blocking();
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) return Table{};
  return test::open_or_create_table(*conn, name, schema);
}

void append(Table& table, const Schema& schema, std::vector<Column> columns) {
  auto batch = make_batch(schema, std::move(columns));
  ASSERT_TRUE(batch) << batch.error();
  auto appended = table.append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

}  // namespace

// Writes one row per frame time; an item without times leaves no row at all. The vectors are all
// equal, so they cannot rank anything.
void seed_library(App& app, const std::vector<SeedItem>& items) {
  Table table = open_or_create(app, "library", library_schema(dim));
  std::vector<LibraryRow> rows;
  for (const auto& item : items)
    for (double t : item.frame_times)
      rows.push_back(LibraryRow{path_hash(item.path), item.path, stem(item.path), item.kind, t, std::nullopt,
                                fmt::format("{}@{}.jpg", item.path, t),
                                std::filesystem::path(item.path).parent_path().string(), 0,
                                std::vector<float>(dim, 0.5f)});
  auto batch = build_library_batch(library_schema(dim), rows, dim);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_TRUE(table.append(*batch));
}

void seed_speech(App& app, const std::vector<SeedSpeech>& rows) {
  const Schema schema{{text_field("path"), text_field("name"), f64_field("start"), f64_field("end"), text_field("text")}};
  Table table = open_or_create(app, "speech", schema);
  TextColumn path, name, text;
  F64Column start, end;
  for (const auto& r : rows) {
    path.values.push_back(r.path);
    name.values.push_back(stem(r.path));
    start.values.push_back(r.start);
    end.values.push_back(r.end);
    text.values.push_back(r.text);
  }
  // The columns must stand in the order of the schema's fields.
  append(table, schema, {path, name, start, end, text});
}

// The table name is a parameter because captions and on-screen texts share these columns.
void seed_frame_texts(App& app, const std::string& table_name, const std::vector<SeedFrameText>& rows) {
  const Schema schema{{text_field("path"), text_field("name"), f64_field("t"), text_field("text")}};
  Table table = open_or_create(app, table_name, schema);
  TextColumn path, name, text;
  F64Column t;
  for (const auto& r : rows) {
    path.values.push_back(r.path);
    name.values.push_back(stem(r.path));
    t.values.push_back(r.t);
    text.values.push_back(r.text);
  }
  append(table, schema, {path, name, t, text});
}

}  // namespace tovimar::test
