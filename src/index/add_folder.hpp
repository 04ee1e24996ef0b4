#pragma once
// Adding a folder to the library, the one way every caller takes (the window's
// `add_folder` command, the local API's POST /v1/sources, the status-bar menu's
// "Add Folder…"): scan the folder, merge its items into the interface's session
// (the folder's old items replaced, the folder added to the sources once),
// announce `library-changed`, index the folder, announce again.
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "index/indexing.hpp"
#include "util/result.hpp"

namespace tovimar {

struct AddedFolder {
  std::string folder;      // as recorded in the session (trailing separators removed)
  std::size_t files = 0;   // media files the scan found
  IndexCounts counts;      // the library after the indexing run
};

// `run_id` tags the indexing run's progress events (see index_folder). Errors:
// the scan's (a missing folder among them), the session write's or the run's;
// after a failed scan nothing is recorded or announced.
boost::asio::awaitable<Result<AddedFolder>> add_folder(IndexServices services, std::string folder,
                                                        std::string run_id = {});

}  // namespace tovimar
