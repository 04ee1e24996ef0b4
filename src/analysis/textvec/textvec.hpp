#pragma once
// The text-vector pass: every distinct transcript and caption text gets one E5
// embedding in the store table `textvec` (key = path_hash of the text), so text
// search can score texts by meaning. Texts already there are never embedded again.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/store.hpp"
#include "store/versioned_cache.hpp"
#include "util/result.hpp"

namespace tovimar {

class CpuBudget;
class TextEncoderSlot;
class LibraryStore;

inline constexpr std::string_view textvec_table_name = "textvec";
inline constexpr std::size_t textvec_chunk = 256;

using TextVectors = std::unordered_map<std::string, std::vector<float>>;

// key (text), vector (384 floats).
Schema textvec_schema();

// The `textvec` table, or nothing when the store has none.
Result<std::optional<Table>> open_textvec_table(const StoreConnection& conn);

// The table read as a map, kept while the table stays at the state it was read at.
using TextVectorCache = VersionedCache<TextVectors>;

// What the pass and its readers use of the application.
struct TextVectorServices {
  LibraryStore* store = nullptr;
  TextVectorCache* cache = nullptr;
  TextEncoderSlot* encoder = nullptr;
  // The processor budget the encoder's runs take their threads from (the pass).
  CpuBudget* cpu = nullptr;
};

// The whole table as a map (a later row of a key wins), from the cache while the table is unchanged.
boost::asio::awaitable<Result<std::shared_ptr<const TextVectors>>> read_text_vectors(TextVectorServices services);
Result<std::shared_ptr<const TextVectors>> read_text_vectors_blocking(const TextVectorServices& services);

// The texts still to embed, in order (speech texts, then caption texts), each key once.
std::vector<std::pair<std::string, std::string>> pending_texts(const std::vector<std::string>& texts,
                                                               const TextVectors& existing);

// One run of the pass (blocking): embeds the pending texts in chunks of 256 and
// answers how many it embedded. Chunks appended before a failure stay.
Result<std::size_t> embed_pending_texts(const TextVectorServices& services);

// One run on the blocking pool; a failure is logged.
boost::asio::awaitable<void> textvec_pass(TextVectorServices services);

}  // namespace tovimar
