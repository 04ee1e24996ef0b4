#pragma once
// Walks a folder tree to any depth in the order the file system lists entries,
// without following symbolic links; entries that cannot be read are passed over.
// A quit of the program (util/quit.hpp) ends a walk at its next entry.
#include <filesystem>
#include <functional>

struct stat;

namespace tovimar {

// `enter` is called for `root` and every folder below it before its entries are
// listed; answering false skips that folder's contents. `file` is called for
// every regular file (a symbolic link is none).
void walk_folder(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& enter,
                 const std::function<void(const std::filesystem::path&)>& file);

// The same walk, handing each regular file's modification time over with it
// (as mtime_secs gives it), read beside the listing of its folder.
void walk_folder_with_mtimes(const std::filesystem::path& root,
                             const std::function<bool(const std::filesystem::path&)>& enter,
                             const std::function<void(const std::filesystem::path&, double)>& file);

// A modification time in seconds since the epoch, with its fraction; 0 before the epoch.
double mtime_secs(const struct stat& st);

}  // namespace tovimar
