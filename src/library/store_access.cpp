/*
 * Opens the library store once, shares that connection, and hands blocking table calls to
 * run_blocking so that coroutines can await them. connect() first looks for the kept connection
 * under a short lock and otherwise awaits connect_blocking(), which looks again under the same
 * lock before opening. That mutex guards both the connection and the kept library table, and
 * drop() clears the two together. The remaining helpers derive a folder prefix and give typed
 * access to schema and batch columns.
 */
#include "library/store_access.hpp"

#include <fmt/format.h>

#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"
#include "util/utf8.hpp"

namespace tovimar {

namespace fs = std::filesystem;

std::optional<fs::path> store_folder() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "store";
}

// Opened under the lock: two first callers share one store.
Result<StoreConnection> LibraryStore::connect_blocking() {
  // Held through Store::open, so connected(), drop() and the table accessors wait while the store
  // is being opened.
  std::lock_guard g(mutex_);
  if (connection_) return *connection_;
  auto folder = store_folder();
  if (!folder) return fail("cannot determine the application data folder");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(ec.message());
  StoreConnection conn;
  conn.location = folder->string();
  conn.store = TRY(Store::open(*folder));
  connection_ = conn;
  return conn;
}

// The blocking work only refers to this coroutine's own frame: g++ 12 destroys
// a closure handed to run_blocking twice when it owns non-trivial members.
asio::awaitable<Result<StoreConnection>> LibraryStore::connect() {
  {
    // The inner block releases the lock before the co_await: connect_blocking() takes the same
    // mutex and would otherwise deadlock.
    std::lock_guard g(mutex_);
    if (connection_) co_return *connection_;
  }
  auto work = [this] { return connect_blocking(); };
  auto result = co_await run_blocking(work);
  co_return result;
}

bool LibraryStore::connected() {
  std::lock_guard g(mutex_);
  return connection_.has_value();
}

// A table pointer handed out earlier keeps its Table alive until its holder lets go.
void LibraryStore::drop() {
  std::lock_guard g(mutex_);
  connection_.reset();
  library_table_.reset();
}

void LibraryStore::keep_library_table(const Table& table) {
  // The copy is made before locking, so the lock does not cover the allocation.
  auto kept = std::make_shared<Table>(table);
  std::lock_guard g(mutex_);
  library_table_ = std::move(kept);
}

std::shared_ptr<Table> LibraryStore::kept_library_table() {
  std::lock_guard g(mutex_);
  return library_table_;
}

// Taken by value: an awaitable starts only when awaited, and by then a caller's temporary could be
// gone.
asio::awaitable<Result<std::optional<Table>>> open_library_table(StoreConnection conn) {
  auto work = [&conn] { return open_table_if_exists(conn, "library"); };
  auto result = co_await run_blocking(work);
  co_return result;
}

asio::awaitable<Result<std::vector<RecordBatch>>> read_table_batches(Table table, std::vector<std::string> columns) {
  auto work = [&table, &columns] { return table.read_all(columns); };
  auto result = co_await run_blocking(work);
  co_return result;
}

asio::awaitable<Status> create_vector_index(Table table) {
  auto work = [&table] { return table.create_vector_index("vector"); };
  auto result = co_await run_blocking(work);
  co_return result;
}

std::optional<std::string> folder_prefix(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  std::string trimmed(trim_unicode(*folder));
  if (trimmed.empty()) return std::nullopt;
  // One backslash anywhere selects the backslash: "C:\music" gives "C:\music\", while "/a/b" gives
  // "/a/b/", which is no prefix of "/a/bc/x".
  const char sep = trimmed.find('\\') != std::string::npos ? '\\' : '/';
  if (trimmed.back() != sep) trimmed += sep;
  return trimmed;
}

std::optional<std::uint32_t> vector_column_dim(const Schema& schema) {
  const Field* f = schema.find("vector");
  if (!f || f->type != ColumnType::vector) return std::nullopt;
  return f->dim;
}

namespace {
// get_if yields null when the column holds another type. The result points into the column found,
// so it is usable only while that column lives.
template <class C>
const C* typed_column(const RecordBatch& batch, std::string_view name) {
  const Column* c = batch.column(name);
  return c ? std::get_if<C>(c) : nullptr;
}
}  // namespace

const TextColumn* string_column(const RecordBatch& b, std::string_view n) { return typed_column<TextColumn>(b, n); }
const F64Column* f64_column(const RecordBatch& b, std::string_view n) { return typed_column<F64Column>(b, n); }
const F32Column* f32_column(const RecordBatch& b, std::string_view n) { return typed_column<F32Column>(b, n); }
const VectorColumn* vector_column(const RecordBatch& b, std::string_view n) { return typed_column<VectorColumn>(b, n); }

}  // namespace tovimar
