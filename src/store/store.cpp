#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "store/ann_index.hpp"
#include "store/vector_matrix.hpp"
#include "util/text.hpp"

namespace tovimar {

static_assert(std::endian::native == std::endian::little, "vectors are stored as little-endian float32");

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* database_name = "library.sqlite3";
constexpr std::size_t batch_rows = 8192;
constexpr std::size_t default_nearest_limit = 10;
// The key column of every data table; field names may not start with "__".
constexpr const char* key_column = "__rid";

std::string table_not_found(std::string_view name) { return fmt::format("Table '{}' was not found", name); }

// ---------------------------------------------------------------- SQLite glue

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> open(const fs::path& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return fail(fmt::format("cannot open store {}: {}", file.string(), msg));
    }
    auto conn = std::unique_ptr<Conn>(new Conn(db));
    sqlite3_busy_timeout(db, 30000);
    // No memory map: the vector copy is read once into the matrix, and a
    // mapped file would keep a second copy of every vector in the process.
    sqlite3_extended_result_codes(db, 1);
    return conn;
  }
  ~Conn() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  sqlite3* db() const { return db_; }
  std::string error() const { return sqlite3_errmsg(db_); }

  Status exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : error();
      sqlite3_free(err);
      return fail(std::move(msg));
    }
    return {};
  }

  // Prepared statements are cached by their text; statement texts are built
  // only from the program's own names and placeholder counts.
  Result<sqlite3_stmt*> prepare(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    if (cache_.size() >= 128) {
      for (auto& [s, stmt] : cache_) sqlite3_finalize(stmt);
      cache_.clear();
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK)
      return fail(error());
    cache_.emplace(sql, stmt);
    return stmt;
  }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A prepared statement in use; reset and unbound when done.
class Stmt {
 public:
  static Result<Stmt> make(Conn& conn, const std::string& sql) { return Stmt(conn, TRY(conn.prepare(sql))); }
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(std::exchange(o.s_, nullptr)) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  sqlite3_stmt* get() const { return s_; }

  void bind(int i, const FilterValue& v) {
    if (const auto* s = std::get_if<std::string>(&v))
      sqlite3_bind_text(s_, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_double(s_, i, std::get<double>(v));
  }
  void bind_int(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind_text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

  // SQLITE_ROW -> true, SQLITE_DONE -> false, otherwise the error.
  Result<bool> step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(conn_.error());
  }
  Status run() {
    while (TRY(step())) {
    }
    return {};
  }

 private:
  Stmt(Conn& conn, sqlite3_stmt* s) : conn_(conn), s_(s) {}
  Conn& conn_;
  sqlite3_stmt* s_;
};

std::string quote_ident(std::string_view name) { return fmt::format("\"{}\"", name); }

bool valid_field_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.starts_with("__") || name == distance_column) return false;
  if (!(is_ascii_alpha(name[0]) || name[0] == '_')) return false;
  for (char c : name)
    if (!(is_ascii_alnum(c) || c == '_')) return false;
  static const std::set<std::string> reserved = {"rowid", "oid", "_rowid_"};
  return !reserved.contains(ascii_lowercase(name));
}

json schema_to_json(const Schema& schema) {
  json out = json::array();
  for (const auto& f : schema.fields)
    out.push_back({{"name", f.name}, {"type", column_type_name(f.type)}, {"nullable", f.nullable}, {"dim", f.dim}});
  return out;
}

Result<Schema> schema_from_json(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  if (!j.is_array()) return fail("store: unreadable table schema");
  Schema schema;
  for (const auto& f : j) {
    if (!f.is_object() || !f.contains("name") || !f.contains("type")) return fail("store: unreadable table schema");
    Field field;
    field.name = f.value("name", "");
    const std::string type = f.value("type", "");
    bool known = false;
    for (auto t : {ColumnType::text, ColumnType::f64, ColumnType::f32, ColumnType::vector})
      if (type == column_type_name(t)) {
        field.type = t;
        known = true;
      }
    if (!known) return fail("store: unreadable table schema");
    field.nullable = f.value("nullable", false);
    field.dim = f.value("dim", 0u);
    schema.fields.push_back(std::move(field));
  }
  return schema;
}

Status check_schema(const Schema& schema) {
  if (schema.fields.empty()) return fail("a table needs at least one column");
  std::set<std::string> seen;
  for (const auto& f : schema.fields) {
    if (!valid_field_name(f.name)) return fail(fmt::format("invalid column name `{}`", f.name));
    if (!seen.insert(ascii_lowercase(f.name)).second) return fail(fmt::format("duplicate column `{}`", f.name));
    if (f.type == ColumnType::vector && (f.dim == 0 || f.dim > 65536))
      return fail(fmt::format("column `{}`: a vector needs 1 to 65536 values", f.name));
  }
  return {};
}

// ---------------------------------------------------------------- filters

// The smallest text above every text that starts with `prefix` (byte order);
// nothing when no such bound exists (a prefix of 0xFF bytes only).
std::optional<std::string> prefix_upper_bound(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

struct SqlFilter {
  std::string where;  // " WHERE ..." or empty
  std::vector<FilterValue> params;
};

Result<SqlFilter> compile_filter(const Schema& schema, const Filter& filter) {
  SqlFilter out;
  std::vector<std::string> terms;
  for (const auto& p : filter.all) {
    const Field* f = schema.find(p.column);
    if (!f) return fail(fmt::format("no such column: `{}`", p.column));
    if (f->type == ColumnType::vector) return fail(fmt::format("column `{}` cannot be filtered", p.column));
    const bool text = f->type == ColumnType::text;
    for (const auto& v : p.values)
      if (std::holds_alternative<std::string>(v) != text)
        return fail(fmt::format("column `{}`: filter value of the wrong type", p.column));
    const std::string col = quote_ident(p.column);
    switch (p.op) {
      case Predicate::Op::eq:
        if (p.values.size() != 1) return fail(fmt::format("column `{}`: `=` takes one value", p.column));
        terms.push_back(col + " = ?");
        out.params.push_back(p.values[0]);
        break;
      case Predicate::Op::in: {
        if (p.values.empty()) {
          terms.push_back("0");
          break;
        }
        std::string marks(p.values.size() * 2 - 1, ',');
        for (std::size_t i = 0; i < p.values.size(); ++i) marks[i * 2] = '?';
        terms.push_back(fmt::format("{} IN ({})", col, marks));
        out.params.insert(out.params.end(), p.values.begin(), p.values.end());
        break;
      }
      case Predicate::Op::starts_with: {
        if (!text || p.values.size() != 1)
          return fail(fmt::format("column `{}`: starts_with takes one text value", p.column));
        // A byte range, not a pattern: no character of the prefix is special.
        const auto& prefix = std::get<std::string>(p.values[0]);
        if (auto upper = prefix_upper_bound(prefix)) {
          terms.push_back(fmt::format("({0} >= ? AND {0} < ?)", col));
          out.params.push_back(prefix);
          out.params.push_back(*upper);
        } else {
          terms.push_back(col + " >= ?");
          out.params.push_back(prefix);
        }
        break;
      }
    }
  }
  if (!terms.empty()) {
    out.where = " WHERE ";
    for (std::size_t i = 0; i < terms.size(); ++i) out.where += (i ? " AND " : "") + terms[i];
  }
  return out;
}

void bind_all(Stmt& s, const std::vector<FilterValue>& params, int first = 1) {
  for (std::size_t i = 0; i < params.size(); ++i) s.bind(first + static_cast<int>(i), params[i]);
}

// ---------------------------------------------------------------- reading columns

struct ColumnReader {
  const Field* field;
  Column column;
  bool any_null = false;
  std::vector<std::uint8_t> valid;

  explicit ColumnReader(const Field* f) : field(f) {
    switch (f->type) {
      case ColumnType::text: column = TextColumn{}; break;
      case ColumnType::f64: column = F64Column{}; break;
      case ColumnType::f32: column = F32Column{}; break;
      case ColumnType::vector: column = VectorColumn{f->dim, {}, {}}; break;
    }
  }

  Status read(sqlite3_stmt* s, int i) {
    const bool null = sqlite3_column_type(s, i) == SQLITE_NULL;
    any_null |= null;
    valid.push_back(null ? 0 : 1);
    switch (field->type) {
      case ColumnType::text: {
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

  Column finish() {
    std::visit([&](auto& c) { c.valid = any_null ? std::move(valid) : std::vector<std::uint8_t>{}; }, column);
    valid.clear();
    any_null = false;
    Column out = std::move(column);
    *this = ColumnReader(field);
    return out;
  }
};

}  // namespace

// ---------------------------------------------------------------- store and table state

struct TableState {
  std::shared_ptr<Store> store;
  std::int64_t uid = 0;
  std::string name;
  Schema schema;
  std::string sql_table;

  struct Cached {
    std::shared_ptr<const VectorMatrix> matrix;
    std::uint64_t version = 0;
    std::shared_ptr<const AnnIndex> ann;
    bool saved_graph_tried = false;  // the saved graph was looked for (once per opening)
  };
  std::mutex cache_mutex;
  std::map<std::string, Cached, std::less<>> vectors;  // by vector column
  std::set<std::string, std::less<>> lookup_indexes;   // columns with a lookup index
  std::mutex build_mutex;                              // one full matrix load at a time
  std::mutex index_mutex;                              // one graph build, load or save at a time
};

// Vectors live in a side table per vector column, keyed by the row's key, so
// the rows of the main table stay narrow: filters, lookup indexes and reads of
// the other columns never wade through the vectors.
std::string vector_table(std::int64_t uid, std::string_view column) {
  return quote_ident(fmt::format("t{}_{}", uid, column));
}

struct Store::Impl {
  fs::path folder;
  fs::path file;

  std::mutex write_mutex;
  std::unique_ptr<Conn> writer;

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Conn>> idle;

  std::mutex tables_mutex;
  std::map<std::int64_t, std::weak_ptr<TableState>> tables;

  // A reader connection for the duration of one read.
  class Lease {
   public:
    Lease(Impl& impl, std::unique_ptr<Conn> c) : impl_(impl), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (!c_) return;
      std::lock_guard g(impl_.pool_mutex);
      if (impl_.idle.size() < 16) impl_.idle.push_back(std::move(c_));
    }
    Conn& operator*() { return *c_; }
    Conn* operator->() { return c_.get(); }

   private:
    Impl& impl_;
    std::unique_ptr<Conn> c_;
  };

  Result<Lease> reader() {
    {
      std::lock_guard g(pool_mutex);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return Lease(*this, std::move(c));
      }
    }
    return Lease(*this, TRY(Conn::open(file)));
  }
};

namespace {

// Runs `body` in one read transaction: every statement in it sees one state.
template <class F>
auto in_read(Store::Impl& impl, F&& body) -> decltype(body(std::declval<Conn&>())) {
  auto lease = TRY(impl.reader());
  TRY_STATUS(lease->exec("BEGIN"));
  auto result = body(*lease);
  if (!result) {
    (void)lease->exec("ROLLBACK");
    return result;
  }
  if (auto st = lease->exec("COMMIT"); !st) return std::unexpected(st.error());
  return result;
}

Result<std::uint64_t> table_version(Conn& conn, const TableState& t) {
  auto s = TRY(Stmt::make(conn, "SELECT version FROM store_tables WHERE uid = ?"));
  s.bind_int(1, t.uid);
  if (!TRY(s.step())) return fail(table_not_found(t.name));
  return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
}

struct WriteOutcome {
  std::uint64_t version_before = 0;
};

// Runs `body` in one write transaction of this process's writer: all of it or
// nothing. The table's version moves on with every committed write.
template <class F>
Result<WriteOutcome> in_write(TableState& t, F&& body) {
  auto& impl = t.store->impl();
  std::lock_guard g(impl.write_mutex);
  Conn& conn = *impl.writer;
  TRY_STATUS(conn.exec("BEGIN IMMEDIATE"));
  auto work = [&]() -> Result<WriteOutcome> {
    WriteOutcome out;
    out.version_before = TRY(table_version(conn, t));
    TRY_STATUS(body(conn));
    auto s = TRY(Stmt::make(conn, "UPDATE store_tables SET version = version + 1 WHERE uid = ?"));
    s.bind_int(1, t.uid);
    TRY_STATUS(s.run());
    return out;
  };
  auto result = work();
  if (!result) {
    (void)conn.exec("ROLLBACK");
    return result;
  }
  if (auto st = conn.exec("COMMIT"); !st) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(st.error());
  }
  return result;
}

// Filtered columns get a lookup index the first time a filter names them, so
// deletes and prefix filters do not scan the whole table.
Status ensure_lookup_indexes(TableState& t, const Filter& filter, Conn* writer_locked = nullptr) {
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
    auto& impl = t.store->impl();
    std::lock_guard g(impl.write_mutex);
    TRY_STATUS(create(*impl.writer));
  }
  std::lock_guard g(t.cache_mutex);
  for (auto& col : missing) t.lookup_indexes.insert(col);
  return {};
}

// The vector copy of `column` as of `version`, loading it inside the caller's
// read transaction when the cached one is of another version.
Result<std::shared_ptr<const VectorMatrix>> matrix_at(TableState& t, Conn& conn, const Field& field,
                                                      std::uint64_t version) {
  auto cached = [&]() -> std::shared_ptr<const VectorMatrix> {
    std::lock_guard g(t.cache_mutex);
    auto it = t.vectors.find(field.name);
    if (it != t.vectors.end() && it->second.matrix && it->second.version == version) return it->second.matrix;
    return nullptr;
  };
  if (auto m = cached()) return m;
  std::lock_guard build(t.build_mutex);
  if (auto m = cached()) return m;

  auto matrix = std::make_shared<VectorMatrix>(field.dim);
  auto s = TRY(Stmt::make(conn, fmt::format("SELECT {0}, v FROM {1} ORDER BY {0}", key_column,
                                            vector_table(t.uid, field.name))));
  const std::size_t bytes = std::size_t{field.dim} * sizeof(float);
  std::vector<float> row(field.dim);
  while (TRY(s.step())) {
    if (sqlite3_column_type(s.get(), 1) == SQLITE_NULL) continue;
    const void* blob = sqlite3_column_blob(s.get(), 1);
    if (static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 1)) != bytes || !blob)
      return fail(fmt::format("store: corrupt vector in column `{}`", field.name));
    std::memcpy(row.data(), blob, bytes);
    matrix->push_back(sqlite3_column_int64(s.get(), 0), row.data());
  }
  std::shared_ptr<const VectorMatrix> done = std::move(matrix);
  std::lock_guard g(t.cache_mutex);
  auto& slot = t.vectors[field.name];
  if (!slot.matrix || slot.version < version) {
    slot.matrix = done;
    slot.version = version;
  }
  return done;
}

// After a committed write: carry each cached vector copy forward when it was
// current before the write, otherwise let the next reader load it again.
template <class Change>
void carry_vectors(TableState& t, std::uint64_t version_before, Change&& change) {
  std::lock_guard g(t.cache_mutex);
  for (auto& [column, slot] : t.vectors) {
    if (slot.matrix && slot.version == version_before) {
      slot.matrix = change(column, std::move(slot.matrix));
      slot.version = version_before + 1;
    } else {
      slot.matrix.reset();
    }
  }
}

// ---------------------------------------------------------------- saved graphs

// The approximate index of a column is saved beside the database as
// "t<table>_<column>.v<version>.graph", named by the table version it was built
// or last confirmed at.
constexpr std::string_view graph_suffix = ".graph";

std::string graph_prefix(std::int64_t uid, std::string_view column) { return fmt::format("t{}_{}.v", uid, column); }

fs::path graph_file(const TableState& t, std::string_view column, std::uint64_t version) {
  return t.store->folder() / fmt::format("{}{}{}", graph_prefix(t.uid, column), version, graph_suffix);
}

// The saved graphs of a table (of one column, or of all with an empty one), by version.
std::vector<std::pair<std::uint64_t, fs::path>> saved_graphs(const fs::path& folder, std::int64_t uid,
                                                             std::string_view column) {
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  const std::string table_prefix = fmt::format("t{}_", uid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(table_prefix) || !name.ends_with(graph_suffix)) continue;
    const auto dot = name.rfind(".v", name.size() - graph_suffix.size());
    if (dot == std::string::npos || dot < table_prefix.size()) continue;
    if (!column.empty() && std::string_view(name).substr(table_prefix.size(), dot - table_prefix.size()) != column)
      continue;
    const std::string digits = name.substr(dot + 2, name.size() - graph_suffix.size() - dot - 2);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    out.emplace_back(std::stoull(digits), entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void remove_files(const std::vector<std::pair<std::uint64_t, fs::path>>& files, const fs::path& keep = {}) {
  std::error_code ec;
  for (const auto& [version, file] : files)
    if (file != keep) fs::remove(file, ec);
}

// The newest saved graph of `column` over `matrix`, or null. A graph that
// cannot be used (unreadable, or naming rows deleted since) is removed: it is
// derived data and the next index build writes a new one. Call under index_mutex.
std::shared_ptr<const AnnIndex> load_saved_graph(TableState& t, const Field& field,
                                                 const std::shared_ptr<const VectorMatrix>& matrix) {
  {
    std::lock_guard g(t.cache_mutex);
    auto& slot = t.vectors[field.name];
    if (slot.ann || slot.saved_graph_tried) return slot.ann;
    slot.saved_graph_tried = true;
  }
  auto files = saved_graphs(t.store->folder(), t.uid, field.name);
  if (files.empty()) return nullptr;
  const fs::path newest = files.back().second;
  auto loaded = AnnIndex::load(newest, matrix);
  if (!loaded) {
    log_info("tovimar_lib::store", "saved vector index {} not used: {}", newest.filename().string(), loaded.error());
    remove_files(files);
    return nullptr;
  }
  remove_files(files, newest);
  std::lock_guard g(t.cache_mutex);
  auto& slot = t.vectors[field.name];
  if (!slot.ann) slot.ann = *loaded;
  return slot.ann;
}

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

// Hands the rows to `sink` batch by batch; a sink failure ends the scan with its text.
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
  return in_read(t.store->impl(), [&](Conn& conn) -> Status {
    TRY(table_version(conn, t));
    auto s = TRY(Stmt::make(conn, sql));
    bind_all(s, filter.params);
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
    if (rows > 0) TRY_STATUS(sink(assemble(order, readers, std::nullopt)));
    return {};
  });
}

std::vector<Neighbour> merge_nearest(std::vector<Neighbour> a, const std::vector<Neighbour>& b, std::size_t k) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end(), [](auto& x, auto& y) { return x.rowid == y.rowid; }), a.end());
  if (a.size() > k) a.resize(k);
  return a;
}

Result<std::vector<RecordBatch>> nearest_rows(TableState& t, const Query& q) {
  const auto& nearest = *q.nearest;
  const Field* vf = t.schema.find(nearest.column);
  if (!vf || vf->type != ColumnType::vector)
    return fail(fmt::format("column `{}` is not a vector column", nearest.column));
  if (nearest.vector.size() != vf->dim)
    return fail(fmt::format("query vector has {} values, column `{}` holds {}", nearest.vector.size(), vf->name,
                            vf->dim));
  bool want_distance = q.columns.empty();
  std::vector<std::string> order;
  std::string error;
  auto fields = select_fields(t.schema, q.columns, want_distance, order, error);
  if (!error.empty()) return fail(error);
  if (q.columns.empty()) order.push_back(std::string(distance_column));
  const std::size_t k = q.limit.value_or(default_nearest_limit);
  auto filter = TRY(compile_filter(t.schema, q.filter));
  TRY_STATUS(ensure_lookup_indexes(t, q.filter));

  return in_read(t.store->impl(), [&](Conn& conn) -> Result<std::vector<RecordBatch>> {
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
      std::sort(allowed.begin(), allowed.end());
      found = nearest_exact(*matrix, query, k, &allowed);
    } else {
      std::shared_ptr<const AnnIndex> ann;
      bool tried = false;
      {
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
      const std::size_t gone = ann && ann->size() > live ? ann->size() - live : 0;
      if (ann && ann->trusted() && ann->size() > 0 && gone * 4 <= ann->size()) {
        // Rows deleted since the index was built are dropped here, so ask for
        // that many more; rows appended since are searched exactly.
        auto approx = ann->search(query, k + gone);
        std::erase_if(approx, [&](const Neighbour& n) { return !matrix->find(n.rowid); });
        found = merge_nearest(std::move(approx), nearest_exact(*matrix, query, k, nullptr, ann->max_rowid()), k);
      } else {
        found = nearest_exact(*matrix, query, k);
      }
    }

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
        distances.values.push_back(n.distance);
      }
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

void bind_cell(sqlite3_stmt* s, int i, const Column& col, std::size_t row) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if (c.is_null(row)) {
          sqlite3_bind_null(s, i);
        } else if constexpr (std::is_same_v<C, TextColumn>) {
          sqlite3_bind_text(s, i, c.values[row].data(), static_cast<int>(c.values[row].size()), SQLITE_STATIC);
        } else if constexpr (std::is_same_v<C, VectorColumn>) {
          sqlite3_bind_blob(s, i, c.row(row), static_cast<int>(c.dim * sizeof(float)), SQLITE_STATIC);
        } else {
          sqlite3_bind_double(s, i, static_cast<double>(c.values[row]));
        }
      },
      col);
}

}  // namespace

// ---------------------------------------------------------------- Table

const std::string& Table::name() const { return state_->name; }

Result<Schema> Table::schema() const { return state_->schema; }

Result<std::uint64_t> Table::count(const Filter& filter) const {
  auto& t = *state_;
  auto f = TRY(compile_filter(t.schema, filter));
  TRY_STATUS(ensure_lookup_indexes(t, filter));
  return in_read(t.store->impl(), [&](Conn& conn) -> Result<std::uint64_t> {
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
  return in_read(t.store->impl(), [&](Conn& conn) -> Result<std::uint64_t> {
    TRY(table_version(conn, t));
    auto s = TRY(Stmt::make(conn, fmt::format("SELECT count(DISTINCT {}) FROM {}", quote_ident(column), t.sql_table)));
    if (!TRY(s.step())) return fail("store: count answered no row");
    return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
  });
}

std::int64_t Table::id() const { return state_->uid; }

Result<std::uint64_t> Table::version() const {
  auto& t = *state_;
  return in_read(t.store->impl(), [&](Conn& conn) { return table_version(conn, t); });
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

Result<std::vector<RecordBatch>> Table::read_all(const std::vector<std::string>& columns) const {
  Query q;
  q.columns = columns;
  return query(q);
}

Status Table::append(const RecordBatch& batch) {
  auto& t = *state_;
  TRY_STATUS(check_batch(t.schema, batch));
  const std::size_t rows = batch.num_rows();
  if (rows == 0) return {};
  std::vector<const Column*> cols;
  std::vector<std::pair<const Column*, std::string>> vector_inserts;
  std::string names, marks;
  for (const auto& f : t.schema.fields) {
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
      rowids.push_back(sqlite3_last_insert_rowid(conn.db()));
    }
    for (const auto& [column, insert] : vector_inserts) {
      auto v = TRY(Stmt::make(conn, insert));
      for (std::size_t r = 0; r < rows; ++r) {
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
  if (filter.empty()) return std::uint64_t{0};
  auto f = TRY(compile_filter(t.schema, filter));
  TRY_STATUS(ensure_lookup_indexes(t, filter));
  std::vector<std::int64_t> gone;
  auto outcome = TRY(in_write(t, [&](Conn& conn) -> Status {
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
  std::sort(gone.begin(), gone.end());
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
    int i = 1;
    for (const auto& [column, value] : values) {
      if (const auto* text = std::get_if<std::string>(&value)) s.bind_text(i, *text);
      else if (const auto* d = std::get_if<double>(&value)) sqlite3_bind_double(s.get(), i, *d);
      else sqlite3_bind_null(s.get(), i);
      ++i;
    }
    bind_all(s, f.params, i);
    TRY_STATUS(s.run());
    changed = static_cast<std::uint64_t>(sqlite3_changes64(conn.db()));
    return {};
  }));
  carry_vectors(t, outcome.version_before, [](const std::string&, const auto& m) { return m; });
  return changed;
}

Result<std::shared_ptr<const VectorMatrix>> Table::vectors(std::string_view column) const {
  auto& t = *state_;
  const Field* vf = t.schema.find(column);
  if (!vf || vf->type != ColumnType::vector) return fail(fmt::format("column `{}` is not a vector column", column));
  return in_read(t.store->impl(), [&](Conn& conn) -> Result<std::shared_ptr<const VectorMatrix>> {
    return matrix_at(t, conn, *vf, TRY(table_version(conn, t)));
  });
}

Status Table::create_vector_index(std::string_view column) {
  auto& t = *state_;
  const Field* vf = t.schema.find(column);
  if (!vf || vf->type != ColumnType::vector) return fail(fmt::format("column `{}` is not a vector column", column));
  std::lock_guard index_lock(t.index_mutex);
  struct Snapshot {
    std::shared_ptr<const VectorMatrix> matrix;
    std::uint64_t version;
  };
  auto snap = TRY(in_read(t.store->impl(), [&](Conn& conn) -> Result<Snapshot> {
    const auto version = TRY(table_version(conn, t));
    return Snapshot{TRY(matrix_at(t, conn, *vf, version)), version};
  }));
  const fs::path file = graph_file(t, vf->name, snap.version);

  // The graph is rebuilt only when the column's rows changed; a write that left
  // them as they were (an update of other columns) only renames the saved file.
  if (auto current = load_saved_graph(t, *vf, snap.matrix); current && current->covers(*snap.matrix)) {
    auto files = saved_graphs(t.store->folder(), t.uid, vf->name);
    std::error_code ec;
    if (!files.empty() && files.back().second != file) fs::rename(files.back().second, file, ec);
    if (files.empty() || ec) TRY_STATUS(current->save(file));
    remove_files(saved_graphs(t.store->folder(), t.uid, vf->name), file);
    return {};
  }
  auto ann = AnnIndex::build(snap.matrix);
  if (!ann->trusted())
    log_info("tovimar_lib::store", "vector index of {} found {:.0f}% of the true neighbours of its own rows; "
             "its searches stay exact", t.name, ann->measured_recall().value_or(0) * 100);
  {
    std::lock_guard g(t.cache_mutex);
    t.vectors[vf->name].ann = ann;
  }
  auto old = saved_graphs(t.store->folder(), t.uid, vf->name);
  if (auto saved = ann->save(file); !saved) return fail(fmt::format("cannot save the vector index: {}", saved.error()));
  remove_files(old, file);
  return {};
}

bool Table::has_vector_index() const {
  std::lock_guard g(state_->cache_mutex);
  for (const auto& [column, slot] : state_->vectors)
    if (slot.ann) return true;
  return false;
}

Status Table::optimize() {
  auto& t = *state_;
  {
    auto& impl = t.store->impl();
    std::lock_guard g(impl.write_mutex);
    TRY_STATUS(impl.writer->exec("PRAGMA optimize"));
    TRY_STATUS(impl.writer->exec("PRAGMA wal_checkpoint(PASSIVE)"));
  }
  // Deletes leave part-filled chunks behind; pack them again when they add up.
  std::lock_guard g(t.cache_mutex);
  for (auto& [column, slot] : t.vectors) {
    if (!slot.matrix) continue;
    const auto& m = *slot.matrix;
    const std::size_t ideal = (m.rows() + VectorMatrix::chunk_rows - 1) / VectorMatrix::chunk_rows;
    if (m.chunks().size() <= ideal * 2 + 1) continue;
    auto packed = std::make_shared<VectorMatrix>(m.dim());
    for (const auto& c : m.chunks())
      for (std::size_t r = 0; r < c->rowids.size(); ++r) packed->push_back(c->rowids[r], c->data.data() + r * m.dim());
    slot.matrix = std::move(packed);
  }
  return {};
}

// ---------------------------------------------------------------- Store

Result<std::shared_ptr<Store>> Store::open(const fs::path& folder) {
  std::shared_ptr<Store> store(new Store());
  store->impl_ = std::make_unique<Impl>();
  auto& impl = *store->impl_;
  impl.folder = folder;
  impl.file = folder / database_name;
  // The store holds the user's library: readable by its owner only (its
  // write-ahead log and index files take the same mode).
  if (int fd = ::open(impl.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
    ::close(fd);
  impl.writer = TRY(Conn::open(impl.file));
  auto& w = *impl.writer;
  {
    auto s = TRY(Stmt::make(w, "PRAGMA journal_mode=WAL"));
    if (!TRY(s.step())) return fail("store: cannot switch to write-ahead logging");
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (!mode || std::string_view(mode) != "wal") return fail("store: cannot switch to write-ahead logging");
  }
  TRY_STATUS(w.exec("PRAGMA synchronous=NORMAL"));
  TRY_STATUS(w.exec(
      "CREATE TABLE IF NOT EXISTS store_tables ("
      " uid INTEGER PRIMARY KEY AUTOINCREMENT,"
      " name TEXT NOT NULL UNIQUE,"
      " schema TEXT NOT NULL,"
      " version INTEGER NOT NULL DEFAULT 0)"));
  return store;
}

Store::~Store() = default;

const fs::path& Store::folder() const { return impl_->folder; }

Result<std::vector<std::string>> Store::table_names() {
  return in_read(*impl_, [&](Conn& conn) -> Result<std::vector<std::string>> {
    auto s = TRY(Stmt::make(conn, "SELECT name FROM store_tables ORDER BY name"));
    std::vector<std::string> names;
    while (TRY(s.step())) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    return names;
  });
}

Result<bool> Store::has_table(std::string_view name) {
  auto names = TRY(table_names());
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<Table> Store::open_table(std::string_view name) {
  struct Row {
    std::int64_t uid;
    std::string schema;
  };
  auto row = TRY(in_read(*impl_, [&](Conn& conn) -> Result<std::optional<Row>> {
    auto s = TRY(Stmt::make(conn, "SELECT uid, schema FROM store_tables WHERE name = ?"));
    s.bind_text(1, name);
    if (!TRY(s.step())) return std::optional<Row>{};
    return Row{sqlite3_column_int64(s.get(), 0), reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1))};
  }));
  if (!row) return fail(table_not_found(name));
  std::lock_guard g(impl_->tables_mutex);
  if (auto it = impl_->tables.find(row->uid); it != impl_->tables.end())
    if (auto state = it->second.lock()) return Table(std::move(state));
  auto state = std::make_shared<TableState>();
  state->store = shared_from_this();
  state->uid = row->uid;
  state->name = std::string(name);
  state->schema = TRY(schema_from_json(row->schema));
  state->sql_table = quote_ident(fmt::format("t{}", row->uid));
  impl_->tables[row->uid] = state;
  return Table(std::move(state));
}

Result<Table> Store::create_table(std::string_view name, const Schema& schema) {
  if (name.empty()) return fail("a table needs a name");
  TRY_STATUS(check_schema(schema));
  {
    std::lock_guard g(impl_->write_mutex);
    Conn& w = *impl_->writer;
    TRY_STATUS(w.exec("BEGIN IMMEDIATE"));
    auto work = [&]() -> Status {
      {
        auto s = TRY(Stmt::make(w, "SELECT 1 FROM store_tables WHERE name = ?"));
        s.bind_text(1, name);
        if (TRY(s.step())) return fail(fmt::format("Table '{}' already exists", name));
      }
      {
        auto s = TRY(Stmt::make(w, "INSERT INTO store_tables (name, schema) VALUES (?, ?)"));
        s.bind_text(1, name);
        s.bind_text(2, schema_to_json(schema).dump());
        TRY_STATUS(s.run());
      }
      const auto uid = sqlite3_last_insert_rowid(w.db());
      std::string columns = fmt::format("{} INTEGER PRIMARY KEY AUTOINCREMENT", key_column);
      for (const auto& f : schema.fields) {
        if (f.type == ColumnType::vector) {
          auto side = fmt::format("CREATE TABLE {} ({} INTEGER PRIMARY KEY, v BLOB NOT NULL)",
                                  vector_table(uid, f.name), key_column);
          TRY_STATUS(w.exec(side.c_str()));
          continue;
        }
        const char* type = f.type == ColumnType::text ? "TEXT" : "REAL";
        columns += fmt::format(", {} {}{}", quote_ident(f.name), type, f.nullable ? "" : " NOT NULL");
      }
      auto sql = fmt::format("CREATE TABLE {} ({})", quote_ident(fmt::format("t{}", uid)), columns);
      return w.exec(sql.c_str());
    };
    if (auto st = work(); !st) {
      (void)w.exec("ROLLBACK");
      return std::unexpected(st.error());
    }
    if (auto st = w.exec("COMMIT"); !st) {
      (void)w.exec("ROLLBACK");
      return std::unexpected(st.error());
    }
  }
  return open_table(name);
}

Status Store::drop_table(std::string_view name) {
  std::lock_guard g(impl_->write_mutex);
  Conn& w = *impl_->writer;
  TRY_STATUS(w.exec("BEGIN IMMEDIATE"));
  std::int64_t uid = 0;
  std::vector<std::string> side_tables;
  auto work = [&]() -> Status {
    {
      auto s = TRY(Stmt::make(w, "SELECT uid, schema FROM store_tables WHERE name = ?"));
      s.bind_text(1, name);
      if (!TRY(s.step())) return fail(table_not_found(name));
      uid = sqlite3_column_int64(s.get(), 0);
      if (auto schema = schema_from_json(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1))))
        for (const auto& f : schema->fields)
          if (f.type == ColumnType::vector) side_tables.push_back(vector_table(uid, f.name));
    }
    for (const auto& side : side_tables) {
      auto sql = fmt::format("DROP TABLE IF EXISTS {}", side);
      TRY_STATUS(w.exec(sql.c_str()));
    }
    {
      auto s = TRY(Stmt::make(w, "DELETE FROM store_tables WHERE uid = ?"));
      s.bind_int(1, uid);
      TRY_STATUS(s.run());
    }
    auto sql = fmt::format("DROP TABLE IF EXISTS {}", quote_ident(fmt::format("t{}", uid)));
    return w.exec(sql.c_str());
  };
  if (auto st = work(); !st) {
    (void)w.exec("ROLLBACK");
    return st;
  }
  if (auto st = w.exec("COMMIT"); !st) {
    (void)w.exec("ROLLBACK");
    return st;
  }
  remove_files(saved_graphs(impl_->folder, uid, ""));
  std::lock_guard tg(impl_->tables_mutex);
  if (auto it = impl_->tables.find(uid); it != impl_->tables.end()) {
    if (auto state = it->second.lock()) {
      std::lock_guard cg(state->cache_mutex);
      state->vectors.clear();
    }
    impl_->tables.erase(it);
  }
  return {};
}

Result<std::optional<Table>> open_table_if_exists(const StoreConnection& conn, std::string_view name) {
  if (!conn.store) return fail("store: not connected");
  if (!TRY(conn.store->has_table(name))) return std::optional<Table>{};
  return std::optional<Table>(TRY(conn.store->open_table(name)));
}

}  // namespace tovimar
