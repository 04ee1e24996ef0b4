/*
 * Moves values between SQLite statements and typed columns in both directions. A reader serves one
 * field: it is fed once for each result row, then emptied, and can be used again for the next
 * batch. Values go straight into the typed column, while the null marks are gathered beside it and
 * joined to it only at the end.
 */
#include "store/cells.hpp"

#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tovimar::store_detail {

ColumnReader::ColumnReader(const Field* f) : field(f) {
  switch (f->type) {
    case ColumnType::text: column = TextColumn{}; break;
    case ColumnType::f64: column = F64Column{}; break;
    case ColumnType::f32: column = F32Column{}; break;
    case ColumnType::vector: column = VectorColumn{f->dim, {}, {}}; break;
  }
}

// Appends one mark and one value even for a null, so that both lists stay in step by row. Result
// columns count from 0, whereas the placeholders in `bind_cell` count from 1.
Status ColumnReader::read(sqlite3_stmt* s, int i) {
  const bool null = sqlite3_column_type(s, i) == SQLITE_NULL;
  any_null |= null;
  valid.push_back(null ? 0 : 1);
  switch (field->type) {
    case ColumnType::text: {
      // The text is fetched before its length because fetching may convert the value to UTF-8, and
      // the byte count must describe the converted form.
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      std::get<TextColumn>(column).values.emplace_back(p ? p : "", p ? sqlite3_column_bytes(s, i) : 0);
      break;
    }
    case ColumnType::f64: std::get<F64Column>(column).values.push_back(sqlite3_column_double(s, i)); break;
    case ColumnType::f32:
      std::get<F32Column>(column).values.push_back(static_cast<float>(sqlite3_column_double(s, i)));
      break;
    case ColumnType::vector: {
      auto& v = std::get<VectorColumn>(column);
      const std::size_t bytes = std::size_t{field->dim} * sizeof(float);
      if (null) {
        // A null still takes `dim` zeros, since rows are found by position: with 3 values per
        // vector, row 2 starts at value 6.
        v.values.resize(v.values.size() + field->dim, 0.0f);
        break;
      }
      const void* blob = sqlite3_column_blob(s, i);
      if (static_cast<std::size_t>(sqlite3_column_bytes(s, i)) != bytes || !blob)
        return fail(fmt::format("store: corrupt vector in column `{}`", field->name));
      const std::size_t at = v.values.size();
      v.values.resize(at + field->dim);
      std::memcpy(v.values.data() + at, blob, bytes);
      break;
    }
  }
  return {};
}

Column ColumnReader::finish() {
  // A column without nulls gets an empty mark list instead of a byte per row.
  std::visit([&](auto& c) { c.valid = any_null ? std::move(valid) : std::vector<std::uint8_t>{}; }, column);
  valid.clear();
  any_null = false;
  Column out = std::move(column);
  *this = ColumnReader(field);
  return out;
}

void bind_cell(sqlite3_stmt* s, int i, const Column& col, std::size_t row) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if (c.is_null(row)) {
          sqlite3_bind_null(s, i);
        } else if constexpr (std::is_same_v<C, TextColumn>) {
          // SQLite keeps this pointer without copying, so the cell must neither move nor change
          // while it is bound.
          sqlite3_bind_text(s, i, c.values[row].data(), static_cast<int>(c.values[row].size()), SQLITE_STATIC);
        } else if constexpr (std::is_same_v<C, VectorColumn>) {
          sqlite3_bind_blob(s, i, c.row(row), static_cast<int>(c.dim * sizeof(float)), SQLITE_STATIC);
        } else {
          // Widening a 32-bit float is exact, so `read` narrows it back to the same number.
          sqlite3_bind_double(s, i, static_cast<double>(c.values[row]));
        }
      },
      col);
}

}  // namespace tovimar::store_detail
