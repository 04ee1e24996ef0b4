#pragma once
// What the store keeps per open store and per open table (private to the
// store), and the transactions every read and write runs in.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/ann_index.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/vector_matrix.hpp"

namespace tovimar {

struct TableState {
  std::shared_ptr<Store> store;  // kept open while the table is
  StoreImpl* impl = nullptr;     // the store's own, set by the store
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

struct StoreImpl {
  std::filesystem::path folder;
  std::filesystem::path file;

  std::mutex write_mutex;
  std::unique_ptr<store_detail::Conn> writer;

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<store_detail::Conn>> idle;

  std::mutex tables_mutex;
  std::map<std::int64_t, std::weak_ptr<TableState>> tables;

  // A reader connection for the duration of one read.
  class Lease {
   public:
    Lease(StoreImpl& impl, std::unique_ptr<store_detail::Conn> c) : impl_(impl), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (!c_) return;
      std::lock_guard g(impl_.pool_mutex);
      if (impl_.idle.size() < 16) impl_.idle.push_back(std::move(c_));
    }
    store_detail::Conn& operator*() { return *c_; }
    store_detail::Conn* operator->() { return c_.get(); }

   private:
    StoreImpl& impl_;
    std::unique_ptr<store_detail::Conn> c_;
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
    return Lease(*this, TRY(store_detail::Conn::open(file)));
  }
};

}  // namespace tovimar

namespace tovimar::store_detail {

// The key column of every data table; field names may not start with "__".
inline constexpr const char* key_column = "__rid";

std::string table_not_found(std::string_view name);

// Vectors live in a side table per vector column, keyed by the row's key, so
// the rows of the main table stay narrow: filters, lookup indexes and reads of
// the other columns never wade through the vectors.
std::string vector_table(std::int64_t uid, std::string_view column);

// Runs `body` in one read transaction: every statement in it sees one state.
template <class F>
auto in_read(StoreImpl& impl, F&& body) -> decltype(body(std::declval<Conn&>())) {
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

Result<std::uint64_t> table_version(Conn& conn, const TableState& t);

struct WriteOutcome {
  std::uint64_t version_before = 0;
};

// Runs `body` in one write transaction of this process's writer: all of it or
// nothing. The table's version moves on with every committed write.
template <class F>
Result<WriteOutcome> in_write(TableState& t, F&& body) {
  auto& impl = *t.impl;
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
Status ensure_lookup_indexes(TableState& t, const Filter& filter, Conn* writer_locked = nullptr);

}  // namespace tovimar::store_detail
