#pragma once
// The transcript, caption and on-screen-text rows of the library held in memory
// for word search, each with its text already normalised and keyed, and with
// the index of their words, so a search reads no table and tests no row that
// holds none of its words. One cache per table, kept with the table state it
// was read at: the first reader after a write (or after the store was opened
// afresh) reads the table again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/store.hpp"
#include "store/store_types.hpp"
#include "search/word_index.hpp"
#include "store/versioned_cache.hpp"
#include "util/result.hpp"

namespace tovimar {

// One transcript segment (start, end) or one frame text (t).
struct TextRow {
  std::string path;
  std::string name;
  std::string text;  // as stored
  std::string norm;  // normalize_text(text)
  double start = 0;  // transcript rows
  double end = 0;
  double t = 0;      // caption and on-screen rows
  // siphash13 of the text's bytes and 0xFF: the numeric form of path_hash(text),
  // the key of the text's embedding.
  std::uint64_t text_key = 0;
};

// Immutable once built; holders keep a list valid after its cache dropped it.
using TextRows = std::shared_ptr<const std::vector<TextRow>>;

// One table's rows and the words of their normalised texts.
struct TextTable {
  std::vector<TextRow> rows;
  WordIndex words;
};
using TextTableRef = std::shared_ptr<const TextTable>;

// The rows with their word index built.
TextTableRef make_text_table(std::vector<TextRow> rows);

struct TextCaches {
  VersionedCache<TextTable> speech;
  VersionedCache<TextTable> captions;
  VersionedCache<TextTable> ocr;
};

// A transcript row or a frame-text row with norm and key filled in.
TextRow make_speech_row(std::string path, std::string name, std::string text, double start, double end);
TextRow make_frame_text_row(std::string path, std::string name, std::string text, double t);

// Rows of `speech` batches (path, name, start, end, text) and of `captions` /
// `ocr` batches (path, name, t, text), in batch and row order. A batch without
// one of its text columns gives nothing, a missing float column reads 0, and
// rows whose text is empty are left out.
std::vector<TextRow> speech_rows_from_batches(const std::vector<RecordBatch>& batches);
std::vector<TextRow> frame_text_rows_from_batches(const std::vector<RecordBatch>& batches);

// The frame-text rows of an open `captions` or `ocr` table.
boost::asio::awaitable<Result<std::vector<TextRow>>> read_frame_text_rows(Table table);

// The rows of each table, from the cache while the table is at the state they
// were read at. A store without the table gives an empty list, which is cached
// too. Store errors are answered as their texts and keep nothing.
boost::asio::awaitable<Result<TextTableRef>> cached_speech_table(TextCaches& caches, StoreConnection conn);
boost::asio::awaitable<Result<TextTableRef>> cached_caption_table(TextCaches& caches, StoreConnection conn);
boost::asio::awaitable<Result<TextTableRef>> cached_ocr_table(TextCaches& caches, StoreConnection conn);
// The rows alone (sharing the cached table).
boost::asio::awaitable<Result<TextRows>> cached_speech_rows(TextCaches& caches, StoreConnection conn);
boost::asio::awaitable<Result<TextRows>> cached_caption_rows(TextCaches& caches, StoreConnection conn);
boost::asio::awaitable<Result<TextRows>> cached_ocr_rows(TextCaches& caches, StoreConnection conn);

}  // namespace tovimar
