#pragma once
// The store connection of the application and the shared table helpers that
// every reader and writer of the library's tables uses.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/store.hpp"
#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar {

// The store folder inside the application data folder; nothing when there is
// no data folder. clear_cache deletes this folder.
std::optional<std::filesystem::path> store_folder();

// The application's one connection to the library store, opened on first use
// under its lock: every subsystem reaches the store through `connect`. The
// library table is kept open beside it: the store keeps a table's vectors and
// approximate index in memory only while a handle lives, so searches after the
// first find them loaded. clear_cache drops both.
class LibraryStore {
 public:
  // The open connection, or a new one (creating the store folder). A failure
  // leaves nothing open, so the next call tries again.
  boost::asio::awaitable<Result<StoreConnection>> connect();
  Result<StoreConnection> connect_blocking();
  bool connected();
  // Closes the connection (clear_cache); the next connect opens the store again.
  void drop();

  // Keeps the library table open until the connection is dropped, so its
  // vectors and approximate index stay loaded between searches.
  void keep_library_table(const Table& table);
  std::shared_ptr<Table> kept_library_table();

 private:
  std::mutex mutex_;
  std::optional<StoreConnection> connection_;
  std::shared_ptr<Table> library_table_;
};

// The `library` table, or nothing when the store has none.
boost::asio::awaitable<Result<std::optional<Table>>> open_library_table(StoreConnection conn);

// Every row of the table with the chosen columns, as one consistent read.
boost::asio::awaitable<Result<std::vector<RecordBatch>>> read_table_batches(Table table,
                                                                           std::vector<std::string> columns);
// The approximate index over the `vector` column, replacing an existing one.
boost::asio::awaitable<Status> create_vector_index(Table table);

// The folder with its separator appended (a backslash when the folder has one,
// else a slash); nothing for no folder or white space only.
std::optional<std::string> folder_prefix(const std::optional<std::string>& folder);
// The size of the `vector` column when it is a fixed-size list.
std::optional<std::uint32_t> vector_column_dim(const Schema& schema);

// Typed columns of a batch; null when missing or of another type.
const TextColumn* string_column(const RecordBatch& batch, std::string_view name);
const F64Column* f64_column(const RecordBatch& batch, std::string_view name);
const F32Column* f32_column(const RecordBatch& batch, std::string_view name);
const VectorColumn* vector_column(const RecordBatch& batch, std::string_view name);

}  // namespace tovimar
