#pragma once
// The store's SQLite glue (private to the store): one database connection with
// its cache of prepared statements, and a prepared statement in use.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar::store_detail {

namespace fs = std::filesystem;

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

// A name as SQL text.
inline std::string quote_ident(std::string_view name) { return fmt::format("\"{}\"", name); }

}  // namespace tovimar::store_detail
