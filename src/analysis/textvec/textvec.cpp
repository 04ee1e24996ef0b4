/*
 * Gives each transcript and caption text that has no stored vector yet an E5 vector, and serves
 * the stored vectors as one map. A pass loads that map, collects the texts of both source tables,
 * keeps those whose hash is not a key of the map, then encodes and appends them chunk by chunk.
 * Readers and the pass get the map through the same cache, which is asked with the table's current
 * mark. The coroutines only move the blocking functions onto the blocking pool.
 */
#include "analysis/textvec/textvec.hpp"

#include <chrono>
#include <unordered_set>

#include "embedder/e5.hpp"
#include "library/path_hash.hpp"
#include "library/store_access.hpp"
#include "log/log.hpp"
#include "util/cpu_budget.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

constexpr std::string_view textvec_log_target = "tovimar_lib::index::textvec";

// The non-empty `text` values of a table, in table order; none when it does not exist.
Result<std::vector<std::string>> table_texts(const StoreConnection& conn, std::string_view name) {
  // Duplicates stay in the list, since pending_texts removes them. A batch whose `text` is not a
  // string column adds nothing.
  std::vector<std::string> out;
  auto table = TRY(open_table_if_exists(conn, name));
  if (!table) return out;
  auto batches = TRY(table->read_all({"text"}));
  for (const auto& b : batches)
    if (const auto* col = string_column(b, "text"))
      for (std::size_t i = 0; i < col->size(); ++i)
        if (!col->is_null(i) && !col->values[i].empty()) out.push_back(col->values[i]);
  return out;
}

}  // namespace

// The field order matters: embed_pending_texts builds its columns in this order, key first.
Schema textvec_schema() { return Schema{{text_field("key"), vector_field("vector", e5_dim)}}; }

Result<std::optional<Table>> open_textvec_table(const StoreConnection& conn) {
  return open_table_if_exists(conn, textvec_table_name);
}

namespace {

// The table's rows as a map; an empty map without the table.
Result<TextVectors> read_vector_map(const std::optional<Table>& table) {
  TextVectors map;
  if (!table) return map;
  auto batches = TRY(table->read_all({"key", "vector"}));
  for (const auto& b : batches) {
    const auto* keys = string_column(b, "key");
    const auto* vecs = vector_column(b, "vector");
    if (!keys || !vecs) continue;
    // Row i is a run of `dim` floats that is copied into the map. The shorter column sets the
    // bound, so an index is valid in both.
    for (std::size_t i = 0; i < keys->size() && i < vecs->size(); ++i)
      map[keys->values[i]] = std::vector<float>(vecs->row(i), vecs->row(i) + vecs->dim);
  }
  return map;
}

}  // namespace

Result<std::shared_ptr<const TextVectors>> read_text_vectors_blocking(const TextVectorServices& services) {
  auto conn = TRY(services.store->connect_blocking());
  auto table = TRY(open_textvec_table(conn));
  // The mark is taken before any row is read, so the map is not filed under a state newer than its
  // rows. A missing table has a mark too, which lets the empty map go through the same cache.
  const TableMark at = table ? TRY(table_mark(*table)) : absent_table_mark(conn.store);
  return services.cache->get_or_build(at, [&] { return read_vector_map(table); });
}

asio::awaitable<Result<std::shared_ptr<const TextVectors>>> read_text_vectors(TextVectorServices services) {
  // The lambda refers to `services`, which is a by-value parameter and so lives in the coroutine
  // frame until the awaited work is done.
  auto work = [&services] { return read_text_vectors_blocking(services); };
  auto result = co_await run_blocking(work);
  co_return result;
}

std::vector<std::pair<std::string, std::string>> pending_texts(const std::vector<std::string>& texts,
                                                               const TextVectors& existing) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> taken;
  for (const auto& text : texts) {
    auto key = path_hash(text);
    // A key enters `taken` only when it is not stored yet. With B stored, the texts A, B, A give
    // one entry for A.
    if (existing.contains(key) || !taken.insert(key).second) continue;
    out.emplace_back(std::move(key), text);
  }
  return out;
}

Result<std::size_t> embed_pending_texts(const TextVectorServices& services) {
  auto existing = TRY(read_text_vectors_blocking(services));
  auto conn = TRY(services.store->connect_blocking());
  auto texts = TRY(table_texts(conn, "speech"));
  auto captions = TRY(table_texts(conn, "captions"));
  texts.insert(texts.end(), std::make_move_iterator(captions.begin()), std::make_move_iterator(captions.end()));
  const auto pending = pending_texts(texts, *existing);
  if (pending.empty()) return 0;

  // The encoder is asked for only once there is work. Without one the run answers 0 rather than an
  // error, and the texts stay pending for a later run.
  auto encoder = services.encoder->load();
  if (!encoder) return 0;
  const auto started = std::chrono::steady_clock::now();
  // The table is created only at this point, so a run without pending texts or encoder leaves no
  // empty table behind.
  auto table = TRY(open_textvec_table(conn));
  if (!table) table = TRY(conn.store->create_table(textvec_table_name, textvec_schema()));

  const Schema schema = textvec_schema();
  // 600 pending texts give the chunks 0-255, 256-511 and 512-599.
  for (std::size_t at = 0; at < pending.size(); at += textvec_chunk) {
    const std::size_t end = std::min(pending.size(), at + textvec_chunk);
    std::vector<std::string> inputs;
    TextColumn keys;
    for (std::size_t i = at; i < end; ++i) {
      // E5 models expect this prefix on stored texts. The key stays the hash of the text without
      // it.
      inputs.push_back("passage: " + pending[i].second);
      keys.values.push_back(pending[i].first);
    }
    // The encoder's session runs on its four intra-op threads.
    CpuGrant grant = services.cpu->acquire_blocking(CpuClaim{.want = 4, .least = 4});
    auto vectors = TRY(encode_e5(*encoder, inputs));
    VectorColumn column;
    column.dim = e5_dim;
    // The vectors are laid end to end: 256 of them with 384 floats make 98304 values, and vector i
    // starts at i * 384.
    for (const auto& v : vectors) column.values.insert(column.values.end(), v.begin(), v.end());
    std::vector<Column> cols;
    cols.emplace_back(std::move(keys));
    cols.emplace_back(std::move(column));
    auto batch = TRY(make_batch(schema, std::move(cols)));
    // Each chunk is its own append, so after a failure the next run finds the earlier keys stored
    // and goes on with the rest.
    TRY_STATUS(table->append(batch));
  }
  (void)table->optimize();
  // The clock started after the encoder was loaded, so the logged time leaves the loading out.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log_info(textvec_log_target, "textvec: embedded {} texts in {:.1f}s", pending.size(), secs);
  return pending.size();
}

asio::awaitable<void> textvec_pass(TextVectorServices services) {
  auto work = [&services] { return embed_pending_texts(services); };
  auto result = co_await run_blocking(work);
  if (!result) log_warn(textvec_log_target, "text vector pass failed: {}", result.error());
}

}  // namespace tovimar
