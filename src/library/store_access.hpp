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

// The application's one connection to the library store, opened on first use
// under its lock. The library table is kept open beside it: the store keeps a
// table's vectors and approximate index in memory only while a handle lives,
// so searches after the first find them loaded. clear_cache drops both.
struct LibraryStore {
  std::mutex mutex;
  std::optional<StoreConnection> connection;
  std::shared_ptr<Table> library_table;
};

// The store folder inside the application data folder; nothing when there is
// no data folder. clear_cache deletes this folder.
std::optional<std::filesystem::path> store_folder();

// The cached connection, or a new one (creating the store folder). A failure
// leaves the cache empty so the next call tries again.
boost::asio::awaitable<Result<StoreConnection>> connect_store(LibraryStore& slot);
Result<StoreConnection> connect_store_blocking(LibraryStore& slot);
// Empties the cached connection (clear_cache); the next connect_store opens the store again.
void drop_store_connection(LibraryStore& slot);

// Keeps the library table open until the connection is dropped, so its vectors
// and approximate index stay loaded between searches.
void keep_library_table(LibraryStore& slot, const Table& table);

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
