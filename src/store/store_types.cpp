/*
 * Builds and checks the plain records that pass in and out of the store: fields, batches and
 * filters. make_batch pairs columns with the schema's fields by position and then runs
 * check_batch, which looks columns up by name and so also takes batches in another order.
 * check_column does the work for a single column. The filter builders each wrap one predicate and
 * do not check it against a schema.
 */
#include "store/store_types.hpp"

#include <fmt/format.h>

namespace tovimar {

Field text_field(std::string name, bool nullable) { return Field{std::move(name), ColumnType::text, nullable, 0}; }
Field f64_field(std::string name, bool nullable) { return Field{std::move(name), ColumnType::f64, nullable, 0}; }
Field vector_field(std::string name, std::uint32_t dim) {
  return Field{std::move(name), ColumnType::vector, false, dim};
}

// Matches the exact spelling, case included. The pointer leads into `fields` and is good only
// until that vector changes.
const Field* Schema::find(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::text: return "text";
    case ColumnType::f64: return "f64";
    case ColumnType::f32: return "f32";
    case ColumnType::vector: return "vector";
  }
  return "text";
}

std::size_t column_size(const Column& c) {
  // Counts rows, not stored numbers: a vector column of dim 3 holding 6 floats has size 2.
  return std::visit([](const auto& col) { return col.size(); }, c);
}

const Column* RecordBatch::column(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return &columns[i];
  return nullptr;
}

void RecordBatch::add(std::string name, Column column) {
  names.push_back(std::move(name));
  columns.push_back(std::move(column));
}

namespace {

// The numbers follow the order of the types in Column; reordering that variant means changing this
// switch too.
ColumnType type_of(const Column& c) {
  switch (c.index()) {
    case 0: return ColumnType::text;
    case 1: return ColumnType::f64;
    case 2: return ColumnType::f32;
    default: return ColumnType::vector;
  }
}

bool has_null(const Column& c) {
  return std::visit(
      [](const auto& col) {
        // An empty `valid` means no nulls, and the loop then falls through to false.
        for (auto v : col.valid)
          if (!v) return true;
        return false;
      },
      c);
}

Status check_column(const Field& field, const Column& col, std::size_t rows) {
  if (type_of(col) != field.type)
    return fail(fmt::format("column `{}`: expected {}, got {}", field.name, column_type_name(field.type),
                            column_type_name(type_of(col))));
  if (const auto* v = std::get_if<VectorColumn>(&col)) {
    // The exact product is needed because size() rounds down: with dim 4, 13 floats would still
    // count as 3 rows, though 3 rows need 12.
    if (v->dim != field.dim || v->values.size() != rows * std::size_t{field.dim})
      return fail(fmt::format("column `{}`: every vector must hold {} values", field.name, field.dim));
  }
  if (column_size(col) != rows)
    return fail(fmt::format("column `{}`: {} rows, expected {}", field.name, column_size(col), rows));
  const std::size_t valid = std::visit([](const auto& c) { return c.valid.size(); }, col);
  // Either no flags at all or one per row; a shorter list would make is_null read past its end.
  if (valid != 0 && valid != rows)
    return fail(fmt::format("column `{}`: validity does not match its rows", field.name));
  if (!field.nullable && has_null(col)) return fail(fmt::format("column `{}` may not hold nulls", field.name));
  return {};
}

}  // namespace

// Known names, equal counts and every field present together rule out duplicates. For a schema of
// `a` and `b`, a batch of `a` and `a` passes the first two tests and fails on the missing `b`.
Status check_batch(const Schema& schema, const RecordBatch& batch) {
  if (batch.columns.size() != batch.names.size()) return fail("record batch: names and columns differ");
  for (const auto& name : batch.names)
    if (!schema.find(name)) return fail(fmt::format("column `{}` is not in the table's schema", name));
  if (batch.columns.size() != schema.fields.size())
    return fail(fmt::format("record batch has {} columns, the schema {}", batch.columns.size(),
                            schema.fields.size()));
  // The batch's first column sets the row count that the others are measured against.
  const std::size_t rows = batch.num_rows();
  for (const auto& field : schema.fields) {
    const Column* col = batch.column(field.name);
    if (!col) return fail(fmt::format("missing column `{}`", field.name));
    TRY_STATUS(check_column(field, *col, rows));
  }
  return {};
}

Result<RecordBatch> make_batch(const Schema& schema, std::vector<Column> columns) {
  // Must come before the loop, which uses the same index for both lists.
  if (columns.size() != schema.fields.size())
    return fail(fmt::format("record batch has {} columns, the schema {}", columns.size(), schema.fields.size()));
  RecordBatch batch;
  for (std::size_t i = 0; i < columns.size(); ++i) batch.add(schema.fields[i].name, std::move(columns[i]));
  TRY_STATUS(check_batch(schema, batch));
  return batch;
}

Filter where_eq(std::string column, FilterValue value) {
  return Filter{{Predicate{std::move(column), Predicate::Op::eq, {std::move(value)}}}};
}

Filter where_in(std::string column, std::vector<FilterValue> values) {
  return Filter{{Predicate{std::move(column), Predicate::Op::in, std::move(values)}}};
}

Filter where_in(std::string column, const std::vector<std::string>& values) {
  // Converting to FilterValue first makes the call below pick the other overload instead of this
  // one again.
  std::vector<FilterValue> v(values.begin(), values.end());
  return where_in(std::move(column), std::move(v));
}

Filter where_starts_with(std::string column, std::string prefix) {
  return Filter{{Predicate{std::move(column), Predicate::Op::starts_with, {std::move(prefix)}}}};
}

}  // namespace tovimar
