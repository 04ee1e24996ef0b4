#pragma once
// Removing a source folder from the library: its rows in every store table, its
// entry in sources.json, its pending mark, the exclusions and probe-cache
// entries of its files; the watcher lets it go.
#include <boost/asio/awaitable.hpp>

#include "index/indexing.hpp"
#include "util/result.hpp"

namespace tovimar {

class App;

// The tables holding rows per source folder, in the order a purge empties them.
inline constexpr std::string_view purged_tables[] = {"library", "speech", "captions", "ocr", "faces"};

// Under the indexing lock. Rows whose file also lies under another registered
// source folder move to that folder instead of going. Answers what is left in
// the library table; only opening the store or the library table can fail.
boost::asio::awaitable<Result<IndexCounts>> purge_source(App& app, std::string folder);

}  // namespace tovimar
