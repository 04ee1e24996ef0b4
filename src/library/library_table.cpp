/*
 * Defines the column layout of the `library` table, turns pending rows into one batch of columns,
 * and keeps the embedding model's id in a side table. The batch columns carry no names, so they
 * match the schema by position alone. Recording an id replaces the side table as a whole.
 */
#include "library/library_table.hpp"

#include <fmt/format.h>

#include "store/store.hpp"

namespace tovimar {

namespace {
constexpr std::string_view model_table = "library_model";
}

// A column added or moved here needs the same change in the list of columns that
// build_library_batch puts together.
Schema library_schema(std::uint32_t embed_dim) {
  return Schema{{text_field("video_id"), text_field("path"), text_field("name"), text_field("kind"), f64_field("t"),
                 f64_field("dur", true), text_field("thumb"), text_field("source_root"), f64_field("mtime"),
                 vector_field("vector", embed_dim)}};
}

Result<RecordBatch> build_library_batch(const Schema& schema, const std::vector<LibraryRow>& rows,
                                        std::uint32_t embed_dim) {
  TextColumn video_id, path, name, kind, thumb, source_root;
  F64Column t, dur, mtime;
  VectorColumn vector;
  vector.dim = embed_dim;
  // Found in a pass of its own because the validity list, once used, needs an entry for every row
  // from the first on. Durations 3.5 and none give values 3.5, 0 with validity 1, 0; if no
  // duration is missing the list stays empty.
  bool any_null_dur = false;
  for (const auto& r : rows) any_null_dur |= !r.dur.has_value();
  for (const auto& r : rows) {
    // Checked before anything of this row is added: one vector of another length would shift the
    // vectors of all later rows.
    if (r.vector.size() != embed_dim)
      return fail(fmt::format("vector of {} has {} values, the table holds {}", r.path, r.vector.size(), embed_dim));
    video_id.values.push_back(r.video_id);
    path.values.push_back(r.path);
    name.values.push_back(r.name);
    kind.values.push_back(r.kind);
    t.values.push_back(r.t);
    dur.values.push_back(r.dur.value_or(0));
    if (any_null_dur) dur.valid.push_back(r.dur ? 1 : 0);
    thumb.values.push_back(r.thumb);
    source_root.values.push_back(r.source_root);
    mtime.values.push_back(r.mtime);
    // The vectors lie end to end, so row i starts at i * embed_dim: with 4 values each, row 2
    // starts at value 8.
    vector.values.insert(vector.values.end(), r.vector.begin(), r.vector.end());
  }
  std::vector<Column> columns;
  columns.reserve(10);
  columns.emplace_back(std::move(video_id));
  columns.emplace_back(std::move(path));
  columns.emplace_back(std::move(name));
  columns.emplace_back(std::move(kind));
  columns.emplace_back(std::move(t));
  columns.emplace_back(std::move(dur));
  columns.emplace_back(std::move(thumb));
  columns.emplace_back(std::move(source_root));
  columns.emplace_back(std::move(mtime));
  columns.emplace_back(std::move(vector));
  return make_batch(schema, std::move(columns));
}

// No table and an empty table both give nothing, while a store error is passed on. If there are
// several values, the last one read wins.
Result<std::optional<std::string>> library_model_id(Store& store) {
  if (!TRY(store.has_table(model_table))) return std::optional<std::string>{};
  auto table = TRY(store.open_table(model_table));
  auto batches = TRY(table.read_all({"model_id"}));
  std::optional<std::string> id;
  for (const auto& b : batches)
    if (auto* c = b.column("model_id"); c && std::holds_alternative<TextColumn>(*c))
      for (const auto& v : std::get<TextColumn>(*c).values) id = v;
  return id;
}

// The old table is dropped first, so the new one holds a single id. If a later step fails, the
// former id is already gone.
Status record_library_model_id(Store& store, const std::string& model_id) {
  TRY_STATUS(forget_library_model_id(store));
  const Schema schema{{text_field("model_id")}};
  auto table = TRY(store.create_table(model_table, schema));
  std::vector<Column> cols;
  cols.emplace_back(TextColumn{{model_id}, {}});
  auto batch = TRY(make_batch(schema, std::move(cols)));
  return table.append(batch);
}

// A missing table counts as success, so this can be called when no id was ever recorded.
Status forget_library_model_id(Store& store) {
  if (!TRY(store.has_table(model_table))) return {};
  return store.drop_table(model_table);
}

}  // namespace tovimar
