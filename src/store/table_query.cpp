/*
 * Answers table queries in two ways, each inside one read transaction so that version, vectors and
 * rows belong to the same state. A scan streams rows in key order to a sink. A nearest-neighbour
 * query first finds keys and distances in the in-memory matrix, exactly or through the graph
 * index, and then fetches each row by its key. Both use select_fields to split the wanted columns
 * into SQL fields and output order, select_list to build the SQL, and assemble to join the columns
 * again.
 */
#include "store/table_query.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "store/cells.hpp"
#include "store/filter_sql.hpp"
#include "store/saved_graphs.hpp"
#include "store/vector_copies.hpp"

namespace tovimar::store_detail {

namespace {

// A scan of 20000 rows reaches its sink as batches of 8192, 8192 and 3616.
constexpr std::size_t batch_rows = 8192;
constexpr std::size_t default_nearest_limit = 10;

// The returned pointers point into `schema`, which must outlive them. The distance column goes
// into `order` but not into the fields, as no table stores it. An unknown name is reported through
// `error`, with an empty result.
std::vector<const Field*> select_fields(const Schema& schema, const std::vector<std::string>& columns,
                                        bool& want_distance, std::vector<std::string>& order, std::string& error) {
  std::vector<const Field*> fields;
  if (columns.empty()) {
    for (const auto& f : schema.fields) {
      fields.push_back(&f);
      order.push_back(f.name);
    }
    return fields;
  }
  for (const auto& c : columns) {
    if (c == distance_column) {
      want_distance = true;
      order.push_back(c);
      continue;
    }
    const Field* f = schema.find(c);
    if (!f) {
      error = fmt::format("no such column: `{}`", c);
      return {};
    }
    fields.push_back(f);
    order.push_back(c);
  }
  return fields;
}

// The key is always result column 0, so field i is read from column i + 1. Names are qualified
// because the side tables have the same key column.
std::string select_list(const TableState& t, const std::vector<const Field*>& fields) {
  std::string out = fmt::format("{}.{}", t.sql_table, key_column);
  for (const auto* f : fields) {
    if (f->type == ColumnType::vector)
      out += fmt::format(", (SELECT v FROM {0} WHERE {0}.{1} = {2}.{1})", vector_table(t.uid, f->name), key_column,
                         t.sql_table);
    else
      out += fmt::format(", {}.{}", t.sql_table, quote_ident(f->name));
  }
  return out;
}

// `next` moves on only for stored columns, so the readers must be in the order select_fields gave
// the fields. A distance name needs `distances` to be set; scan_rows refuses such a query
// beforehand.
RecordBatch assemble(const std::vector<std::string>& order, std::vector<ColumnReader>& readers,
                     std::optional<F32Column> distances) {
  RecordBatch batch;
  std::size_t next = 0;
  for (const auto& name : order) {
    if (name == distance_column) {
      batch.add(name, std::move(*distances));
      continue;
    }
    batch.add(name, readers[next++].finish());
  }
  return batch;
}

// With k = 3, distances 0.1, 0.4, 0.9 and 0.2, 0.5 merge to 0.1, 0.2, 0.4.
std::vector<Neighbour> merge_nearest(std::vector<Neighbour> a, const std::vector<Neighbour>& b, std::size_t k) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end(), [](auto& x, auto& y) { return x.rowid == y.rowid; }), a.end());
  if (a.size() > k) a.resize(k);
  return a;
}

}  // namespace

Status scan_rows(TableState& t, const Query& q, const std::function<Status(RecordBatch)>& sink) {
  bool want_distance = false;
  std::vector<std::string> order;
  std::string error;
  auto fields = select_fields(t.schema, q.columns, want_distance, order, error);
  if (!error.empty()) return fail(error);
  if (want_distance) return fail("`_distance` exists only in a nearest-neighbour query");
  auto filter = TRY(compile_filter(t.schema, q.filter));
  TRY_STATUS(ensure_lookup_indexes(t, q.filter));
  std::string sql = fmt::format("SELECT {} FROM {}{} ORDER BY {}", select_list(t, fields), t.sql_table, filter.where,
                                key_column);
  if (q.limit) sql += " LIMIT ?";
  // The sink runs inside the read transaction, so a slow one keeps the connection and its snapshot
  // in use; its failure rolls the read back.
  return in_read(*t.impl, [&](Conn& conn) -> Status {
    TRY(table_version(conn, t));
    auto s = TRY(Stmt::make(conn, sql));
    bind_all(s, filter.params);
    // The limit's placeholder follows the filter's: after two parameters it is number 3. The clamp
    // matters because SQLite takes a negative LIMIT as none.
    if (q.limit)
      s.bind_int(static_cast<int>(filter.params.size()) + 1,
                 static_cast<std::int64_t>(std::min<std::size_t>(*q.limit, INT64_MAX)));
    std::vector<ColumnReader> readers;
    for (const auto* f : fields) readers.emplace_back(f);
    std::size_t rows = 0;
    while (TRY(s.step())) {
      for (std::size_t i = 0; i < readers.size(); ++i) TRY_STATUS(readers[i].read(s.get(), static_cast<int>(i) + 1));
      if (++rows == batch_rows) {
        TRY_STATUS(sink(assemble(order, readers, std::nullopt)));
        rows = 0;
      }
    }
    // The last, partly filled batch; a scan without rows never calls the sink.
    if (rows > 0) TRY_STATUS(sink(assemble(order, readers, std::nullopt)));
    return {};
  });
}

Result<std::vector<RecordBatch>> nearest_rows(TableState& t, const Query& q) {
  const auto& nearest = *q.nearest;
  const Field* vf = t.schema.find(nearest.column);
  if (!vf || vf->type != ColumnType::vector)
    return fail(fmt::format("column `{}` is not a vector column", nearest.column));
  // The distance code reads as many floats as the column holds straight from the query pointer, so
  // a shorter vector would be read past its end.
  if (nearest.vector.size() != vf->dim)
    return fail(fmt::format("query vector has {} values, column `{}` holds {}", nearest.vector.size(), vf->name,
                            vf->dim));
  bool want_distance = q.columns.empty();
  std::vector<std::string> order;
  std::string error;
  auto fields = select_fields(t.schema, q.columns, want_distance, order, error);
  if (!error.empty()) return fail(error);
  // With no columns named, the distance comes last, after the schema's fields.
  if (q.columns.empty()) order.push_back(std::string(distance_column));
  const std::size_t k = q.limit.value_or(default_nearest_limit);
  auto filter = TRY(compile_filter(t.schema, q.filter));
  TRY_STATUS(ensure_lookup_indexes(t, q.filter));

  return in_read(*t.impl, [&](Conn& conn) -> Result<std::vector<RecordBatch>> {
    const auto version = TRY(table_version(conn, t));
    auto matrix = TRY(matrix_at(t, conn, *vf, version));
    const float* query = nearest.vector.data();

    std::vector<Neighbour> found;
    if (!q.filter.empty()) {
      // Filtered: exactly, over the rows that pass the filter.
      // Unordered, so the lookup index answers it without touching the wide rows.
      auto s = TRY(Stmt::make(conn, fmt::format("SELECT {} FROM {}{}", key_column, t.sql_table, filter.where)));
      bind_all(s, filter.params);
      std::vector<std::int64_t> allowed;
      while (TRY(s.step())) allowed.push_back(sqlite3_column_int64(s.get(), 0));
      // nearest_exact walks these keys and the matrix rows side by side, both ascending.
      std::sort(allowed.begin(), allowed.end());
      found = nearest_exact(*matrix, query, k, &allowed);
    } else {
      std::shared_ptr<const AnnIndex> ann;
      bool tried = false;
      {
        // The shared pointer is copied under the lock, so the search itself runs without it.
        std::lock_guard g(t.cache_mutex);
        if (auto it = t.vectors.find(vf->name); it != t.vectors.end()) {
          ann = it->second.ann;
          tried = it->second.saved_graph_tried;
        }
      }
      if (!ann && !tried) {
        // The first search after opening picks up the graph saved by an earlier
        // run, unless a build holds the index lock (then it searches exactly).
        std::unique_lock lock(t.index_mutex, std::try_to_lock);
        if (lock.owns_lock()) ann = load_saved_graph(t, *vf, matrix);
      }
      const std::size_t live = ann ? matrix->count_up_to(ann->max_rowid()) : 0;
      // Indexed rows no longer in the matrix. With 1000 indexed and 800 left, gone is 200 and 800
      // <= 1000 keeps the index in use; at 251 gone, 1004 exceeds 1000 and the search is exact.
      const std::size_t gone = ann && ann->size() > live ? ann->size() - live : 0;
      if (ann && ann->trusted() && ann->size() > 0 && gone * 4 <= ann->size()) {
        // Rows deleted since the index was built are dropped here, so ask for
        // that many more; rows appended since are searched exactly.
        auto approx = ann->search(query, k + gone);
        std::erase_if(approx, [&](const Neighbour& n) { return !matrix->find(n.rowid); });
        // The exact part covers only keys above the index's highest, so the two lists do not
        // overlap.
        found = merge_nearest(std::move(approx), nearest_exact(*matrix, query, k, nullptr, ann->max_rowid()), k);
      } else {
        found = nearest_exact(*matrix, query, k);
      }
    }

    // Rows are fetched one key at a time, which keeps the nearest-first order of `found`.
    auto s = TRY(Stmt::make(conn, fmt::format("SELECT {} FROM {} WHERE {} = ?", select_list(t, fields), t.sql_table,
                                              key_column)));
    std::vector<ColumnReader> readers;
    for (const auto* f : fields) readers.emplace_back(f);
    std::vector<RecordBatch> out;
    F32Column distances;
    for (const auto& n : found) {
      s.bind_int(1, n.rowid);
      const bool row = TRY(s.step());
      if (row) {
        for (std::size_t i = 0; i < readers.size(); ++i)
          TRY_STATUS(readers[i].read(s.get(), static_cast<int>(i) + 1));
        // Added only when the row was read, so distances and columns stay the same length; the
        // count also decides when a batch is full.
        distances.values.push_back(n.distance);
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(s.get());
      if (distances.values.size() == batch_rows) {
        out.push_back(assemble(order, readers, std::move(distances)));
        distances = {};
      }
    }
    if (!distances.values.empty()) out.push_back(assemble(order, readers, std::move(distances)));
    return out;
  });
}

}  // namespace tovimar::store_detail
