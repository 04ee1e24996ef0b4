/*
 * Holds the helpers that reads and writes share: naming a side table, reading a table's version
 * inside the caller's transaction, and creating lookup indexes on demand.
 */
#include "store/table_state.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovimar::store_detail {

std::string table_not_found(std::string_view name) { return fmt::format("Table '{}' was not found", name); }

std::string vector_table(std::int64_t uid, std::string_view column) {
  return quote_ident(fmt::format("t{}_{}", uid, column));
}

Result<std::uint64_t> table_version(Conn& conn, const TableState& t) {
  auto s = TRY(Stmt::make(conn, "SELECT version FROM store_tables WHERE uid = ?"));
  s.bind_int(1, t.uid);
  // No row means the table is no longer registered in the store.
  if (!TRY(s.step())) return fail(table_not_found(t.name));
  return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
}

// Pass `writer_locked` when the caller already holds write_mutex; otherwise the lock is taken
// here, and a second lock by the same thread would hang.
Status ensure_lookup_indexes(TableState& t, const Filter& filter, Conn* writer_locked) {
  std::vector<std::string> missing;
  {
    std::lock_guard g(t.cache_mutex);
    for (const auto& p : filter.all)
      if (!t.lookup_indexes.contains(p.column) && t.schema.find(p.column) &&
          std::find(missing.begin(), missing.end(), p.column) == missing.end())
        missing.push_back(p.column);
  }
  if (missing.empty()) return {};
  auto create = [&](Conn& conn) -> Status {
    for (const auto& col : missing) {
      const Field* f = t.schema.find(col);
      // Vector columns are not in the main table, so they get no index.
      if (!f || f->type == ColumnType::vector) continue;
      auto sql = fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({})", quote_ident(fmt::format("i{}_{}", t.uid, col)),
                             t.sql_table, quote_ident(col));
      TRY_STATUS(conn.exec(sql.c_str()));
    }
    return {};
  };
  if (writer_locked) {
    TRY_STATUS(create(*writer_locked));
  } else {
    auto& impl = *t.impl;
    std::lock_guard g(impl.write_mutex);
    TRY_STATUS(create(*impl.writer));
  }
  // Recorded only after every index was created, so a failure is tried again next time; IF NOT
  // EXISTS makes the repeat harmless.
  std::lock_guard g(t.cache_mutex);
  for (auto& col : missing) t.lookup_indexes.insert(col);
  return {};
}

}  // namespace tovimar::store_detail
