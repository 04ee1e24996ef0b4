/*
 * Opens the store's database and keeps its list of tables, where a row gives a table's uid, name
 * and schema. The uid names what belongs to the table: its main SQL table, a side table for each
 * vector column and its saved graph files. Creating and dropping run on the one writer connection
 * under write_mutex, in a single transaction, so the list and the SQL tables change together.
 * Lookups go through in_read instead. Open handles of one table share a TableState, found by uid
 * in a map guarded by tables_mutex.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <mutex>

#include <fmt/format.h>

#include "store/saved_graphs.hpp"
#include "store/schema_record.hpp"
#include "store/sqlite.hpp"
#include "store/table_state.hpp"

namespace tovimar {

static_assert(std::endian::native == std::endian::little, "vectors are stored as little-endian float32");

using namespace store_detail;

namespace {

constexpr const char* database_name = "library.sqlite3";

}  // namespace

Result<std::shared_ptr<Store>> Store::open(const fs::path& folder) {
  std::shared_ptr<Store> store(new Store());
  store->impl_ = std::make_unique<StoreImpl>();
  auto& impl = *store->impl_;
  impl.folder = folder;
  impl.file = folder / database_name;
  // The store holds the user's library: readable by its owner only (its
  // write-ahead log and index files take the same mode).
  if (int fd = ::open(impl.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
    ::close(fd);
  // The create above may fail: O_EXCL makes it do so whenever the file exists, and SQLite then
  // opens that file with the mode it already has.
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
  // The map holds weak pointers, so it does not keep a table's state alive. A state still in use
  // is shared with the new handle; an expired entry is overwritten below.
  std::lock_guard g(impl_->tables_mutex);
  if (auto it = impl_->tables.find(row->uid); it != impl_->tables.end())
    if (auto state = it->second.lock()) return Table(std::move(state));
  auto state = std::make_shared<TableState>();
  state->store = shared_from_this();
  state->impl = impl_.get();
  state->uid = row->uid;
  state->name = std::string(name);
  // An unreadable schema returns here, before the state enters the map, so no half-filled state
  // can be found later.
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
    // IMMEDIATE takes SQLite's write lock at once, so no other connection can add the same name
    // between the check and the insert.
    TRY_STATUS(w.exec("BEGIN IMMEDIATE"));
    // The steps sit in a lambda so that an early return from any of them reaches the one rollback
    // below instead of leaving the transaction open.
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
      // The new row's uid names the SQL tables: uid 7 gives the main table "t7". AUTOINCREMENT
      // keeps a dropped table's uid from being given out again.
      const auto uid = sqlite3_last_insert_rowid(w.db());
      std::string columns = fmt::format("{} INTEGER PRIMARY KEY AUTOINCREMENT", key_column);
      for (const auto& f : schema.fields) {
        // A vector column gets no column in the main table. Its values go to a side table with a
        // key column of the same name, so a schema of `title` and `vector` makes a main table
        // holding just the key and `title`.
        if (f.type == ColumnType::vector) {
          auto side = fmt::format("CREATE TABLE {} ({} INTEGER PRIMARY KEY, v BLOB NOT NULL)",
                                  vector_table(uid, f.name), key_column);
          TRY_STATUS(w.exec(side.c_str()));
          continue;
        }
        // Both float types are stored as REAL; the saved schema is what tells f32 from f64.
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
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail; hence the rollback.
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
  // Filled inside the transaction, but declared out here because the cleanup after the commit
  // needs it.
  std::int64_t uid = 0;
  std::vector<std::string> side_tables;
  auto work = [&]() -> Status {
    {
      auto s = TRY(Stmt::make(w, "SELECT uid, schema FROM store_tables WHERE name = ?"));
      s.bind_text(1, name);
      if (!TRY(s.step())) return fail(table_not_found(name));
      uid = sqlite3_column_int64(s.get(), 0);
      // An unreadable schema does not stop the drop: the list of side tables stays empty and the
      // other steps go ahead.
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
  // Files cannot be rolled back, so they go only once the commit has succeeded. The empty column
  // name selects the graphs of all the table's columns.
  remove_files(saved_graphs(impl_->folder, uid, ""));
  std::lock_guard tg(impl_->tables_mutex);
  if (auto it = impl_->tables.find(uid); it != impl_->tables.end()) {
    // Handles still open keep the state alive after the drop, so its vector copies are released
    // here rather than with the last handle. Locks are taken in the order write_mutex,
    // tables_mutex, cache_mutex.
    if (auto state = it->second.lock()) {
      std::lock_guard cg(state->cache_mutex);
      state->vectors.clear();
    }
    impl_->tables.erase(it);
  }
  return {};
}

// A missing table is an empty answer, while a missing connection or a failed read stays an error.
Result<std::optional<Table>> open_table_if_exists(const StoreConnection& conn, std::string_view name) {
  if (!conn.store) return fail("store: not connected");
  if (!TRY(conn.store->has_table(name))) return std::optional<Table>{};
  return std::optional<Table>(TRY(conn.store->open_table(name)));
}

}  // namespace tovimar
