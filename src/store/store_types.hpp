#pragma once
// The records of the library store: table schemas, record batches (rows in
// column form, as reads answer them and appends take them), typed filters and
// queries. Light on purpose: included by every reader and writer of a table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

// text: UTF-8; f64 / f32: floats; vector: a fixed-size list of `dim` 32-bit floats.
enum class ColumnType { text, f64, f32, vector };

// "text", "f64", "f32", "vector".
std::string_view column_type_name(ColumnType t);

struct Field {
  std::string name;
  ColumnType type = ColumnType::text;
  bool nullable = false;
  std::uint32_t dim = 0;  // vector columns only

  friend bool operator==(const Field&, const Field&) = default;
};

Field text_field(std::string name, bool nullable = false);
Field f64_field(std::string name, bool nullable = false);
Field vector_field(std::string name, std::uint32_t dim);

struct Schema {
  std::vector<Field> fields;

  const Field* find(std::string_view name) const;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// A column's values; `valid` is empty when every value is present, otherwise it
// has one entry per row (0 = null). A null row still takes its slot in `values`.
struct TextColumn {
  std::vector<std::string> values;
  std::vector<std::uint8_t> valid;
  bool is_null(std::size_t row) const { return !valid.empty() && !valid[row]; }
  std::size_t size() const { return values.size(); }
};
struct F64Column {
  std::vector<double> values;
  std::vector<std::uint8_t> valid;
  bool is_null(std::size_t row) const { return !valid.empty() && !valid[row]; }
  std::size_t size() const { return values.size(); }
};
// The row's value, 0 when the column is absent or the row is null.
inline double f64_or_zero(const F64Column* column, std::size_t row) {
  return column && !column->is_null(row) ? column->values[row] : 0.0;
}
struct F32Column {
  std::vector<float> values;
  std::vector<std::uint8_t> valid;
  bool is_null(std::size_t row) const { return !valid.empty() && !valid[row]; }
  std::size_t size() const { return values.size(); }
};
// Row-major: row r is values[r*dim .. r*dim+dim).
struct VectorColumn {
  std::uint32_t dim = 0;
  std::vector<float> values;
  std::vector<std::uint8_t> valid;
  bool is_null(std::size_t row) const { return !valid.empty() && !valid[row]; }
  std::size_t size() const { return dim ? values.size() / dim : 0; }
  const float* row(std::size_t r) const { return values.data() + r * dim; }
};

using Column = std::variant<TextColumn, F64Column, F32Column, VectorColumn>;

std::size_t column_size(const Column& c);

// A block of rows in column form: named, typed columns of equal length.
struct RecordBatch {
  std::vector<std::string> names;
  std::vector<Column> columns;

  std::size_t num_rows() const { return columns.empty() ? 0 : column_size(columns.front()); }
  const Column* column(std::string_view name) const;
  void add(std::string name, Column column);
};

// A batch built against a schema: every field present with its type, equal
// lengths, no null in a non-nullable column, every vector of the field's size.
Result<RecordBatch> make_batch(const Schema& schema, std::vector<Column> columns_in_schema_order);
Status check_batch(const Schema& schema, const RecordBatch& batch);

// Typed filters. A filter is a conjunction of predicates; values are always
// bound as parameters, never written into statement text.
using FilterValue = std::variant<std::string, double>;

struct Predicate {
  enum class Op { eq, in, starts_with };
  std::string column;
  Op op = Op::eq;
  std::vector<FilterValue> values;  // one for eq and starts_with
};

struct Filter {
  std::vector<Predicate> all;
  bool empty() const { return all.empty(); }
};

Filter where_eq(std::string column, FilterValue value);
Filter where_in(std::string column, std::vector<FilterValue> values);
Filter where_in(std::string column, const std::vector<std::string>& values);
Filter where_starts_with(std::string column, std::string prefix);

// Nearest rows to a vector by squared Euclidean distance, answered in the
// 32-bit float column `_distance`.
inline constexpr std::string_view distance_column = "_distance";

struct Nearest {
  std::string column = "vector";
  std::vector<float> vector;
};

struct Query {
  std::vector<std::string> columns;  // empty: every column of the schema
  Filter filter;
  std::optional<std::size_t> limit;  // a nearest-neighbour query without one answers 10 rows
  std::optional<Nearest> nearest;
};

// A new value for `update` (null only in a nullable column).
using UpdateValue = std::variant<std::monostate, std::string, double>;

}  // namespace tovimar
