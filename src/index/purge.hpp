#pragma once
// Removing a source folder from the library: its rows in every store table, its
// entry in sources.json, its pending mark, the exclusions and probe-cache
// entries of its files; the watcher lets it go.
#include <boost/asio/awaitable.hpp>

#include "index/indexing.hpp"
#include "util/result.hpp"

namespace tovimar {

// Under the indexing lock, the folder's rows leave every table of per_file_tables
// that exists; without a `library` table only the folder's state goes. Rows whose file also lies under another registered
// source folder move to that folder instead of going. Answers what is left in
// the library table; only opening the store or the library table can fail.
boost::asio::awaitable<Result<IndexCounts>> purge_source(IndexServices services, std::string folder);

}  // namespace tovimar
