// A table of the store: its reads, its writes in one transaction each, and
// its approximate index.
#include "store/store.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "store/cells.hpp"
#include "store/filter_sql.hpp"
#include "store/saved_graphs.hpp"
#include "store/table_query.hpp"
#include "store/table_state.hpp"
#include "store/vector_copies.hpp"

namespace tovimar {

using namespace store_detail;

// Turns calls on a table into SQLite statements over the shared TableState, and keeps the
// in-memory vector copies in step with the stored rows. Reads go through in_read on a pooled
// connection; append, delete_rows and update go through in_write on the one writer, which raises
// the table version. After the commit these three pass the version from before the write to
// carry_vectors, which moves a cached matrix forward only if it was current. Filters are compiled
// and their lookup indexes created before the transaction opens, because creating an index takes
// the writer's lock too.
const std::string& Table::name() const { return state_->name; }

Result<Schema> Table::schema() const { return state_->schema; }

Result<std::uint64_t> Table::count(const Filter& filter) const {
  auto& t = *state_;
  auto f = TRY(compile_filter(t.schema, filter));
  TRY_STATUS(ensure_lookup_indexes(t, filter));
  return in_read(*t.impl, [&](Conn& conn) -> Result<std::uint64_t> {
    // The version is not used here; the call makes a table that is gone fail with the not-found
    // message instead of an SQL error.
    TRY(table_version(conn, t));
    auto s = TRY(Stmt::make(conn, fmt::format("SELECT count(*) FROM {}{}", t.sql_table, f.where)));
    bind_all(s, f.params);
    if (!TRY(s.step())) return fail("store: count answered no row");
    return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
  });
}

Result<std::uint64_t> Table::count_distinct(std::string_view column) const {
  auto& t = *state_;
  const Field* f = t.schema.find(column);
  if (!f || f->type != ColumnType::text) return fail(fmt::format("no text column `{}`", column));
  return in_read(*t.impl, [&](Conn& conn) -> Result<std::uint64_t> {
    TRY(table_version(conn, t));
    // SQL's count(DISTINCT) skips nulls, so a column holding a, a, b and null counts 2.
    auto s = TRY(Stmt::make(conn, fmt::format("SELECT count(DISTINCT {}) FROM {}", quote_ident(column), t.sql_table)));
    if (!TRY(s.step())) return fail("store: count answered no row");
    return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
  });
}

std::int64_t Table::id() const { return state_->uid; }

Result<std::uint64_t> Table::version() const {
  auto& t = *state_;
  return in_read(*t.impl, [&](Conn& conn) { return table_version(conn, t); });
}

const std::shared_ptr<Store>& Table::store() const { return state_->store; }

Result<std::vector<RecordBatch>> Table::query(const Query& q) const {
  if (q.nearest) return nearest_rows(*state_, q);
  std::vector<RecordBatch> out;
  TRY_STATUS(scan_rows(*state_, q, [&out](RecordBatch b) -> Status {
    out.push_back(std::move(b));
    return {};
  }));
  return out;
}

Status Table::scan(const Query& q, const std::function<Status(RecordBatch)>& sink) const {
  if (q.nearest) return fail("a nearest-neighbour query cannot be scanned");
  return scan_rows(*state_, q, sink);
}

// An empty column list selects every schema field, and with neither filter nor limit the whole
// table ends up in memory.
Result<std::vector<RecordBatch>> Table::read_all(const std::vector<std::string>& columns) const {
  Query q;
  q.columns = columns;
  return query(q);
}

Status Table::append(const RecordBatch& batch) {
  auto& t = *state_;
  TRY_STATUS(check_batch(t.schema, batch));
  const std::size_t rows = batch.num_rows();
  // Returning before in_write leaves the version as it is.
  if (rows == 0) return {};
  std::vector<const Column*> cols;
  std::vector<std::pair<const Column*, std::string>> vector_inserts;
  std::string names, marks;
  for (const auto& f : t.schema.fields) {
    // Vector values live in side tables and need the key of their row, so their inserts are only
    // put together here and run once the main rows exist.
    if (f.type == ColumnType::vector) {
      vector_inserts.emplace_back(batch.column(f.name),
                                  fmt::format("INSERT INTO {} ({}, v) VALUES (?, ?)", vector_table(t.uid, f.name),
                                              key_column));
      continue;
    }
    cols.push_back(batch.column(f.name));
    names += (names.empty() ? "" : ", ") + quote_ident(f.name);
    marks += marks.empty() ? "?" : ", ?";
  }
  // A schema of vector columns alone leaves names empty; DEFAULT VALUES still creates each row and
  // the key its vectors hang on. With two other fields the statement ends in VALUES (?, ?).
  const std::string sql = names.empty() ? fmt::format("INSERT INTO {} DEFAULT VALUES", t.sql_table)
                                        : fmt::format("INSERT INTO {} ({}) VALUES ({})", t.sql_table, names, marks);
  std::vector<std::int64_t> rowids;
  rowids.reserve(rows);
  auto outcome = TRY(in_write(t, [&](Conn& conn) -> Status {
    auto s = TRY(Stmt::make(conn, sql));
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t i = 0; i < cols.size(); ++i) bind_cell(s.get(), static_cast<int>(i) + 1, *cols[i], r);
      TRY_STATUS(s.run());
      sqlite3_reset(s.get());
      // Keeps rowids[r] the key of batch row r, which the vector inserts below rely on.
      rowids.push_back(sqlite3_last_insert_rowid(conn.db()));
    }
    for (const auto& [column, insert] : vector_inserts) {
      auto v = TRY(Stmt::make(conn, insert));
      for (std::size_t r = 0; r < rows; ++r) {
        // A null vector gets no side row; the subquery in select_list then reads it back as NULL.
        if (std::get<VectorColumn>(*column).is_null(r)) continue;
        v.bind_int(1, rowids[r]);
        bind_cell(v.get(), 2, *column, r);
        TRY_STATUS(v.run());
        sqlite3_reset(v.get());
      }
    }
    return {};
  }));
  carry_vectors(t, outcome.version_before, [&](const std::string& column, auto m) {
    const auto& v = std::get<VectorColumn>(*batch.column(column));
    return VectorMatrix::with_rows(std::move(m), rowids, v.values);
  });
  return {};
}

Result<std::uint64_t> Table::delete_rows(const Filter& filter) {
  auto& t = *state_;
  // An empty filter would compile to a delete of the whole table, so it deletes nothing instead.
  if (filter.empty()) return std::uint64_t{0};
  auto f = TRY(compile_filter(t.schema, filter));
  // Has to stay outside in_write: both lock write_mutex, which is not recursive.
  TRY_STATUS(ensure_lookup_indexes(t, filter));
  std::vector<std::int64_t> gone;
  auto outcome = TRY(in_write(t, [&](Conn& conn) -> Status {
    // The returned keys serve three ends: clearing the side tables, cutting the rows out of the
    // cached matrices, and the count.
    auto s = TRY(Stmt::make(conn, fmt::format("DELETE FROM {}{} RETURNING {}", t.sql_table, f.where, key_column)));
    bind_all(s, f.params);
    while (TRY(s.step())) gone.push_back(sqlite3_column_int64(s.get(), 0));
    for (const auto& f : t.schema.fields) {
      if (f.type != ColumnType::vector) continue;
      auto v = TRY(Stmt::make(conn, fmt::format("DELETE FROM {} WHERE {} = ?", vector_table(t.uid, f.name), key_column)));
      for (auto id : gone) {
        v.bind_int(1, id);
        TRY_STATUS(v.run());
        sqlite3_reset(v.get());
      }
    }
    return {};
  }));
  // without_rows bisects ascending keys, and RETURNING promises no order.
  std::sort(gone.begin(), gone.end());
  // The version moved even if no row matched, so the copy is carried either way: as it is for an
  // empty list, otherwise as a new matrix that shares the chunks which lost no row.
  carry_vectors(t, outcome.version_before,
                [&](const std::string&, const auto& m) { return gone.empty() ? m : m->without_rows(gone); });
  return static_cast<std::uint64_t>(gone.size());
}

Result<std::uint64_t> Table::update(const Filter& filter,
                                    const std::vector<std::pair<std::string, UpdateValue>>& values) {
  auto& t = *state_;
  if (values.empty()) return std::uint64_t{0};
  std::string sets;
  for (const auto& [column, value] : values) {
    const Field* field = t.schema.find(column);
    if (!field) return fail(fmt::format("no such column: `{}`", column));
    if (field->type == ColumnType::vector) return fail(fmt::format("column `{}` cannot be updated", column));
    // Null needs a nullable column; a string needs a text column and a number one that is not
    // text. A double for a text column compares false with true and is refused.
    const bool ok = std::holds_alternative<std::monostate>(value)
                        ? field->nullable
                        : std::holds_alternative<std::string>(value) == (field->type == ColumnType::text);
    if (!ok) return fail(fmt::format("column `{}`: value of the wrong type", column));
    sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", quote_ident(column));
  }
  auto f = TRY(compile_filter(t.schema, filter));
  TRY_STATUS(ensure_lookup_indexes(t, filter));
  std::uint64_t changed = 0;
  auto outcome = TRY(in_write(t, [&](Conn& conn) -> Status {
    auto s = TRY(Stmt::make(conn, fmt::format("UPDATE {} SET {}{}", t.sql_table, sets, f.where)));
    // Placeholders count from left to right, SET before WHERE: two values take 1 and 2, and the
    // filter's parameters start at 3.
    int i = 1;
    for (const auto& [column, value] : values) {
      if (const auto* text = std::get_if<std::string>(&value)) s.bind_text(i, *text);
      else if (const auto* d = std::get_if<double>(&value)) sqlite3_bind_double(s.get(), i, *d);
      else sqlite3_bind_null(s.get(), i);
      ++i;
    }
    bind_all(s, f.params, i);
    TRY_STATUS(s.run());
    // SQLite counts the rows the WHERE matched, including those that already held the new values.
    changed = static_cast<std::uint64_t>(sqlite3_changes64(conn.db()));
    return {};
  }));
  // Vector columns were refused above, so the same matrix holds for the new version; without this
  // step the next search would load it again.
  carry_vectors(t, outcome.version_before, [](const std::string&, const auto& m) { return m; });
  return changed;
}

Result<std::shared_ptr<const VectorMatrix>> Table::vectors(std::string_view column) const {
  auto& t = *state_;
  const Field* vf = t.schema.find(column);
  if (!vf || vf->type != ColumnType::vector) return fail(fmt::format("column `{}` is not a vector column", column));
  return in_read(*t.impl, [&](Conn& conn) -> Result<std::shared_ptr<const VectorMatrix>> {
    return matrix_at(t, conn, *vf, TRY(table_version(conn, t)));
  });
}

Status Table::create_vector_index(std::string_view column) {
  auto& t = *state_;
  const Field* vf = t.schema.find(column);
  if (!vf || vf->type != ColumnType::vector) return fail(fmt::format("column `{}` is not a vector column", column));
  // Held for the whole build. A search only tries this lock and goes exact when it is taken, so it
  // does not wait for a build.
  std::lock_guard index_lock(t.index_mutex);
  struct Snapshot {
    std::shared_ptr<const VectorMatrix> matrix;
    std::uint64_t version;
  };
  // Version and matrix come from one read transaction, so the file named after the version belongs
  // to these rows even if a write commits meanwhile.
  auto snap = TRY(in_read(*t.impl, [&](Conn& conn) -> Result<Snapshot> {
    const auto version = TRY(table_version(conn, t));
    return Snapshot{TRY(matrix_at(t, conn, *vf, version)), version};
  }));
  const fs::path file = graph_file(t, vf->name, snap.version);

  // The graph is rebuilt only when the column's rows changed; a write that left
  // them as they were (an update of other columns) only renames the saved file.
  if (auto current = load_saved_graph(t, *vf, snap.matrix); current && current->covers(*snap.matrix)) {
    auto files = saved_graphs(t.store->folder(), t.uid, vf->name);
    std::error_code ec;
    // The last listed file is taken over under the new version's name. If it has that name already
    // it stays; if there is none, or the rename fails, the graph is written out afresh.
    if (!files.empty() && files.back().second != file) fs::rename(files.back().second, file, ec);
    if (files.empty() || ec) TRY_STATUS(current->save(file));
    remove_files(saved_graphs(t.store->folder(), t.uid, vf->name), file);
    return {};
  }
  auto ann = AnnIndex::build(snap.matrix);
  // An index that is not trusted is still cached and saved, but nearest_rows checks trusted() and
  // passes it over.
  if (!ann->trusted())
    log_info("tovimar_lib::store", "vector index of {} found {:.0f}% of the true neighbours of its own rows; "
             "its searches stay exact", t.name, ann->measured_recall().value_or(0) * 100);
  {
    // Published before the save, so searches can use the new graph even when writing the file
    // fails.
    std::lock_guard g(t.cache_mutex);
    t.vectors[vf->name].ann = ann;
  }
  auto old = saved_graphs(t.store->folder(), t.uid, vf->name);
  // Older files are removed only after this save succeeds; a failure leaves them on disk.
  if (auto saved = ann->save(file); !saved) return fail(fmt::format("cannot save the vector index: {}", saved.error()));
  remove_files(old, file);
  return {};
}

// Looks only at the cached slots, not at the graph files on disk.
bool Table::has_vector_index() const {
  std::lock_guard g(state_->cache_mutex);
  for (const auto& [column, slot] : state_->vectors)
    if (slot.ann) return true;
  return false;
}

Status Table::optimize() {
  auto& t = *state_;
  {
    auto& impl = *t.impl;
    std::lock_guard g(impl.write_mutex);
    TRY_STATUS(impl.writer->exec("PRAGMA optimize"));
    TRY_STATUS(impl.writer->exec("PRAGMA wal_checkpoint(PASSIVE)"));
  }
  // Deletes leave part-filled chunks behind; pack them again when they add up.
  std::lock_guard g(t.cache_mutex);
  for (auto& [column, slot] : t.vectors) {
    if (!slot.matrix) continue;
    const auto& m = *slot.matrix;
    // Rounds up to the fewest chunks that can hold the rows. With an ideal of 10, 21 chunks are
    // left alone and 22 are repacked.
    const std::size_t ideal = (m.rows() + VectorMatrix::chunk_rows - 1) / VectorMatrix::chunk_rows;
    if (m.chunks().size() <= ideal * 2 + 1) continue;
    // Readers may still hold the old matrix, so a new one is built; the rows and their order are
    // the same, and slot.version stays right.
    auto packed = std::make_shared<VectorMatrix>(m.dim());
    for (const auto& c : m.chunks())
      for (std::size_t r = 0; r < c->rowids.size(); ++r) packed->push_back(c->rowids[r], c->data.data() + r * m.dim());
    slot.matrix = std::move(packed);
  }
  return {};
}

}  // namespace tovimar
