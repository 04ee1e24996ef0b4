#pragma once
// The library store: typed tables in one SQLite database (WAL mode) inside the
// store folder. Vectors are kept as little-endian float32 BLOBs of the table's
// fixed dimension. Nearest-neighbour search runs over an in-memory copy of a
// table's vector column (exact), or over an approximate index built on demand;
// both are derived from the database and rebuilt whenever it changed.
//
// Every method blocks: from a coroutine call it inside run_blocking. A Store,
// its connections and its table handles may be used from any thread; readers
// run while one writer appends, and each read sees one consistent state.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store_handle.hpp"
#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar {

struct StoreImpl;
struct TableState;
class VectorMatrix;

class Table {
 public:
  Table() = default;
  explicit Table(std::shared_ptr<TableState> state) : state_(std::move(state)) {}

  const std::string& name() const;
  // The schema the table was created with.
  Result<Schema> schema() const;

  // Rows matching the filter (all rows without one).
  Result<std::uint64_t> count(const Filter& filter = {}) const;
  // Rows with the chosen columns, in insertion order, or nearest first for a
  // nearest-neighbour query; answered as batches of at most 8192 rows.
  Result<std::vector<RecordBatch>> query(const Query& q) const;
  // The rows of a plain query handed to `sink` one batch at a time (at most
  // 8192 rows each), so a large table is never held whole; a sink failure
  // ends the scan with its text.
  Status scan(const Query& q, const std::function<Status(RecordBatch)>& sink) const;
  // Every row with the chosen columns (all columns when the list is empty).
  Result<std::vector<RecordBatch>> read_all(const std::vector<std::string>& columns) const;
  // Number of distinct values of a text column.
  Result<std::uint64_t> count_distinct(std::string_view column) const;

  // Identifies the table within its store: never reused for another table,
  // also after this one is dropped.
  std::int64_t id() const;
  // Moves on with every committed write to the table: equal versions of one
  // table (same store, same id) hold the same rows.
  Result<std::uint64_t> version() const;
  const std::shared_ptr<Store>& store() const;

  // Appends the batch in one transaction: all of its rows or none.
  Status append(const RecordBatch& batch);
  // Deletes the matching rows; answers how many went. An empty filter deletes nothing.
  Result<std::uint64_t> delete_rows(const Filter& filter);
  // Sets columns of the matching rows; answers how many changed.
  Result<std::uint64_t> update(const Filter& filter, const std::vector<std::pair<std::string, UpdateValue>>& values);

  // Builds the approximate index of a vector column (replacing the old one).
  Status create_vector_index(std::string_view column = "vector");
  bool has_vector_index() const;
  // The current in-memory copy of a vector column (loaded when needed).
  Result<std::shared_ptr<const VectorMatrix>> vectors(std::string_view column = "vector") const;
  // Housekeeping: database statistics, WAL checkpoint, compacted vector copy.
  Status optimize();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<TableState> state_;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Opens (creating when missing) the store in `folder`, which must exist.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& folder);
  ~Store();

  const std::filesystem::path& folder() const;

  Result<std::vector<std::string>> table_names();
  Result<bool> has_table(std::string_view name);
  // Fails with "Table '{}' was not found" when there is no such table.
  Result<Table> open_table(std::string_view name);
  // Fails when a table of that name exists.
  Result<Table> create_table(std::string_view name, const Schema& schema);
  Status drop_table(std::string_view name);

 private:
  Store() = default;
  std::unique_ptr<StoreImpl> impl_;
};

// The table of that name, or nothing when the store has none.
Result<std::optional<Table>> open_table_if_exists(const StoreConnection& conn, std::string_view name);

}  // namespace tovimar
