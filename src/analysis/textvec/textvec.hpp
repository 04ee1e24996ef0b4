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
#include "util/result.hpp"

namespace tovimar {

class App;

inline constexpr std::string_view textvec_table_name = "textvec";
inline constexpr std::size_t textvec_chunk = 256;

using TextVectors = std::unordered_map<std::string, std::vector<float>>;

// key (text), vector (384 floats).
Schema textvec_schema();

// The `textvec` table, or nothing when the store has none.
Result<std::optional<Table>> open_textvec_table(const StoreConnection& conn);

// The whole table as a map (a later row of a key wins), cached in the application
// state until the pass appends again.
boost::asio::awaitable<Result<std::shared_ptr<const TextVectors>>> read_text_vectors(App& app);
Result<std::shared_ptr<const TextVectors>> read_text_vectors_blocking(App& app);

// The texts still to embed, in order (speech texts, then caption texts), each key once.
std::vector<std::pair<std::string, std::string>> pending_texts(const std::vector<std::string>& texts,
                                                               const TextVectors& existing);

// One run of the pass (blocking): embeds the pending texts in chunks of 256 and
// answers how many it embedded. Chunks appended before a failure stay.
Result<std::size_t> embed_pending_texts(App& app);

// Starts the pass unless the E5 model is missing; a start while it runs gives one more run.
void start_textvec_pass(App& app);
boost::asio::awaitable<void> textvec_pass(App& app);

}  // namespace tovimar
