#pragma once
// Moving values between SQLite and column form (private to the store): reading
// a result column into a batch's column, binding a batch's cell to a statement.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar::store_detail {

// Collects one column of a result, row by row, into a batch's column.
struct ColumnReader {
  const Field* field;
  Column column;
  bool any_null = false;
  std::vector<std::uint8_t> valid;

  explicit ColumnReader(const Field* f);
  // Reads result column `i` of the current row.
  Status read(sqlite3_stmt* s, int i);
  // The column read so far; the reader starts afresh.
  Column finish();
};

// Binds row `row` of `col` to placeholder `i` (the statement must run before the batch goes).
void bind_cell(sqlite3_stmt* s, int i, const Column& col, std::size_t row);

}  // namespace tovimar::store_detail
