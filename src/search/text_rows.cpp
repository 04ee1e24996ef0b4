/*
 * Loads the text tables of the store into memory and serves them from version-marked caches. The
 * public cached_*_table functions all run through cached_table, which opens the table, takes its
 * mark, answers from the cache when the mark matches, and otherwise reads the batches, builds rows
 * and word index, and stores them under that mark. The cached_*_rows functions wrap the same
 * result without copying it. Norms and keys are filled in for each row before it is indexed.
 */
#include "search/text_rows.hpp"

#include <tbb/parallel_for.h>

#include "analysis/frame_text.hpp"
#include "analysis/speech/speech_pass.hpp"
#include "library/path_hash.hpp"
#include "library/store_access.hpp"
#include "search/text_normalize.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

// Hashes the text as stored, not its normalised form, so texts that differ only in case have
// different keys. The extra byte is part of the key; without it the stored embeddings would no
// longer be found.
std::uint64_t text_key_of(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\xFF');
  return siphash13(bytes);
}

// Norms and keys of a freshly read list, computed in parallel (the lists can be large).
void finish_rows(std::vector<TextRow>& rows) {
  tbb::parallel_for(std::size_t{0}, rows.size(), [&](std::size_t i) {
    rows[i].norm = normalize_text(rows[i].text);
    rows[i].text_key = text_key_of(rows[i].text);
  });
}

double value_or_zero(const F64Column* column, std::size_t row) { return column ? column->values[row] : 0.0; }

// Shared by both row kinds: it fills the text fields, and `make` adds the times that differ
// between them. Norms and keys follow only when all rows are collected, since the parallel pass
// needs a vector that no longer grows.
template <class MakeRow>
std::vector<TextRow> rows_from_batches(const std::vector<RecordBatch>& batches, MakeRow make) {
  std::vector<TextRow> rows;
  for (const auto& batch : batches) {
    const TextColumn* path = string_column(batch, "path");
    const TextColumn* name = string_column(batch, "name");
    const TextColumn* text = string_column(batch, "text");
    if (!path || !name || !text) continue;
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      if (text->values[r].empty()) continue;
      TextRow row;
      row.path = path->values[r];
      row.name = name->values[r];
      row.text = text->values[r];
      make(batch, r, row);
      rows.push_back(std::move(row));
    }
  }
  finish_rows(rows);
  return rows;
}

using RowReader = asio::awaitable<Result<std::vector<TextRow>>> (*)(Table);

asio::awaitable<Result<std::vector<TextRow>>> read_speech_rows(Table table) {
  auto reading = read_table_batches(std::move(table), {"path", "name", "start", "end", "text"});
  CO_TRY(std::vector<RecordBatch> batches, co_await std::move(reading));
  // Capturing by reference is valid because batches lives in the coroutine's frame, which stays in
  // place while the call below is awaited.
  auto build = [&batches] { return speech_rows_from_batches(batches); };
  auto rows = co_await run_blocking(build);
  co_return rows;
}

// The table (if any) and its state, read before its rows.
struct MarkedTable {
  std::optional<Table> table;
  TableMark mark;
};

Result<MarkedTable> open_marked(const StoreConnection& conn, std::string_view table_name) {
  auto table = TRY(open_table_if_exists(conn, table_name));
  // A missing table gets a mark of its own, taken from the store, so the empty list can be found
  // in the cache like any other.
  if (!table) return MarkedTable{std::nullopt, absent_table_mark(conn.store)};
  // Taken before any row is read. A write in between can then at worst file newer rows under an
  // older mark, which costs one more read; the opposite order could keep old rows under the new
  // mark.
  auto mark = TRY(table_mark(*table));
  return MarkedTable{std::move(table), std::move(mark)};
}

// The cache and the characters behind table_name are only borrowed across the suspensions, so both
// must outlive the coroutine; the connection is held by value.
asio::awaitable<Result<TextTableRef>> cached_table(VersionedCache<TextTable>& cache, StoreConnection conn,
                                                  std::string_view table_name, RowReader read) {
  auto opening = [&conn, table_name] { return open_marked(conn, table_name); };
  auto opened = co_await run_blocking(opening);
  CO_TRY(MarkedTable marked, std::move(opened));
  // Nothing is locked between this look-up and the put below, so callers that miss at the same
  // time each read the table.
  if (auto table = cache.get(marked.mark)) co_return table;
  std::vector<TextRow> rows;
  // Without a table, rows stays empty and still goes through the build and the put. A failed read
  // returns before the put, leaving the cache as it was.
  if (marked.table) {
    auto reading = read(*marked.table);
    CO_TRY(rows, co_await std::move(reading));
  }
  auto build = [&rows] { return make_text_table(std::move(rows)); };
  TextTableRef table = co_await run_blocking(build);
  cache.put(std::move(marked.mark), table);
  co_return table;
}

// The rows of a cached table, sharing its ownership.
asio::awaitable<Result<TextRows>> rows_of(asio::awaitable<Result<TextTableRef>> reading) {
  CO_TRY(TextTableRef table, co_await std::move(reading));
  // The aliasing constructor of shared_ptr: the result points at the rows but owns the whole
  // table, so the word index also stays in memory for as long as the list is held.
  co_return TextRows(table, &table->rows);
}

}  // namespace

TextRow make_speech_row(std::string path, std::string name, std::string text, double start, double end) {
  TextRow row{std::move(path), std::move(name), std::move(text), {}, start, end, 0, 0};
  // Reads row.text because the parameter was moved into the row above and no longer holds the
  // text.
  row.norm = normalize_text(row.text);
  row.text_key = text_key_of(row.text);
  return row;
}

TextRow make_frame_text_row(std::string path, std::string name, std::string text, double t) {
  // The zeros follow the field order of TextRow: start and end are 0, t is set, and text_key is a
  // placeholder until it is computed below.
  TextRow row{std::move(path), std::move(name), std::move(text), {}, 0, 0, t, 0};
  row.norm = normalize_text(row.text);
  row.text_key = text_key_of(row.text);
  return row;
}

std::vector<TextRow> speech_rows_from_batches(const std::vector<RecordBatch>& batches) {
  return rows_from_batches(batches, [](const RecordBatch& batch, std::size_t r, TextRow& row) {
    row.start = value_or_zero(f64_column(batch, "start"), r);
    row.end = value_or_zero(f64_column(batch, "end"), r);
  });
}

std::vector<TextRow> frame_text_rows_from_batches(const std::vector<RecordBatch>& batches) {
  return rows_from_batches(batches, [](const RecordBatch& batch, std::size_t r, TextRow& row) {
    row.t = value_or_zero(f64_column(batch, "t"), r);
  });
}

asio::awaitable<Result<std::vector<TextRow>>> read_frame_text_rows(Table table) {
  auto reading = read_table_batches(std::move(table), {"path", "name", "t", "text"});
  CO_TRY(std::vector<RecordBatch> batches, co_await std::move(reading));
  auto build = [&batches] { return frame_text_rows_from_batches(batches); };
  auto rows = co_await run_blocking(build);
  co_return rows;
}

TextTableRef make_text_table(std::vector<TextRow> rows) {
  auto table = std::make_shared<TextTable>();
  table->rows = std::move(rows);
  // The pointers refer to strings inside table->rows, so the rows must be in their final place
  // first and must not be resized before the index is built. Entry i belongs to row i.
  std::vector<const std::string*> norms(table->rows.size());
  for (std::size_t i = 0; i < norms.size(); ++i) norms[i] = &table->rows[i].norm;
  table->words = WordIndex(norms);
  return table;
}

asio::awaitable<Result<TextTableRef>> cached_speech_table(TextCaches& caches, StoreConnection conn) {
  // Cache, table name and reader belong together: this reader asks for start and end, while the
  // caption and on-screen tables are read by their t column.
  auto reading = cached_table(caches.speech, std::move(conn), speech_table_name, &read_speech_rows);
  auto table = co_await std::move(reading);
  co_return table;
}

asio::awaitable<Result<TextTableRef>> cached_caption_table(TextCaches& caches, StoreConnection conn) {
  auto reading = cached_table(caches.captions, std::move(conn), captions_table_name, &read_frame_text_rows);
  auto table = co_await std::move(reading);
  co_return table;
}

// Shares its reader with the captions but not its cache, so the marks of the two tables are kept
// apart and neither replaces the other's rows.
asio::awaitable<Result<TextTableRef>> cached_ocr_table(TextCaches& caches, StoreConnection conn) {
  auto reading = cached_table(caches.ocr, std::move(conn), ocr_table_name, &read_frame_text_rows);
  auto table = co_await std::move(reading);
  co_return table;
}

// Goes through the same cache as cached_speech_table, so callers of either share one copy of the
// rows.
asio::awaitable<Result<TextRows>> cached_speech_rows(TextCaches& caches, StoreConnection conn) {
  auto reading = rows_of(cached_speech_table(caches, std::move(conn)));
  auto rows = co_await std::move(reading);
  co_return rows;
}

asio::awaitable<Result<TextRows>> cached_caption_rows(TextCaches& caches, StoreConnection conn) {
  auto reading = rows_of(cached_caption_table(caches, std::move(conn)));
  auto rows = co_await std::move(reading);
  co_return rows;
}

// A store error from the table read passes through rows_of unchanged; a missing table gives a
// valid pointer to an empty list, not null.
asio::awaitable<Result<TextRows>> cached_ocr_rows(TextCaches& caches, StoreConnection conn) {
  auto reading = rows_of(cached_ocr_table(caches, std::move(conn)));
  auto rows = co_await std::move(reading);
  co_return rows;
}

}  // namespace tovimar
