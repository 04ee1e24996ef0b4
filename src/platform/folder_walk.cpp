/*
 * Both public walks run through one recursive `walk`, which calls `enter` before opening a folder
 * and takes entry types from the listing where it can, so a status call is made only for an
 * unknown type or a wanted time.
 */
#include "platform/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "util/quit.hpp"

namespace tovimar {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// `file` gets the entry's status when `with_status` asks for it (else an empty one).
void walk(const fs::path& root, const std::function<bool(const fs::path&)>& enter,
          const std::function<void(const fs::path&, const struct stat&)>& file, bool with_status) {
  // `enter` runs before the folder is opened, so a watch it sets is in place before the listing
  // starts.
  if (quit_requested() || !enter(root)) return;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (quit_requested()) return;
    struct stat st {};
    unsigned char type = e->d_type;
    // Some file systems leave the type unknown in the listing; only the entry's status can then
    // tell a folder from a file.
    const bool status_needed = type == DT_UNKNOWN || (type == DT_REG && with_status);
    if (status_needed) {
      // Not following links leaves a link's type as DT_UNKNOWN here, which neither branch below
      // accepts.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR)
      walk(root / name, enter, file, with_status);
    else if (type == DT_REG)
      file(root / name, st);
  }
}

}  // namespace

void walk_folder(const fs::path& root, const std::function<bool(const fs::path&)>& enter,
                 const std::function<void(const fs::path&)>& file) {
  walk(root, enter, [&](const fs::path& p, const struct stat&) { file(p); }, false);
}

void walk_folder_with_mtimes(const fs::path& root, const std::function<bool(const fs::path&)>& enter,
                             const std::function<void(const fs::path&, double)>& file) {
  walk(root, enter, [&](const fs::path& p, const struct stat& st) { file(p, mtime_secs(st)); }, true);
}

double mtime_secs(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  // 5 s and 500,000,000 ns give 5.5.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace tovimar
