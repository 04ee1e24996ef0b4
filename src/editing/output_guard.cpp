#include "editing/output_guard.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "library/sources.hpp"
#include "media/media_kind.hpp"
#include "platform/folder_walk.hpp"
#include "util/paths.hpp"

namespace tovimar {

namespace {

fs::path canonical_or_lexical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  if (canonical_or_lexical(a) == canonical_or_lexical(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status refuse_input_as_output(const fs::path& out, const std::vector<fs::path>& inputs) {
  for (const auto& in : inputs)
    if (same_file(out, in)) return fail("out_path is one of the timeline's source files; refusing to overwrite it.");
  return {};
}

namespace {

// Whether a media file under `root` is the file `st` describes: the other name
// of a hard link. Only a root on the file's own device can hold one.
bool library_holds_inode(const fs::path& root, const struct stat& st) {
  struct stat rs {};
  if (::stat(root.c_str(), &rs) != 0 || rs.st_dev != st.st_dev) return false;
  bool found = false;
  walk_folder(
      root, [&](const fs::path&) { return !found; },
      [&](const fs::path& p) {
        struct stat fst {};
        if (!found && media_kind(p) && ::lstat(p.c_str(), &fst) == 0 && fst.st_dev == st.st_dev &&
            fst.st_ino == st.st_ino)
          found = true;
      });
  return found;
}

}  // namespace

Status refuse_library_file_as_output(const fs::path& out, const std::vector<std::string>& source_roots) {
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0) return {};  // nothing there yet: no library file is replaced
  const fs::path resolved = canonical_or_lexical(out);
  if (!media_kind(resolved) && !media_kind(out)) return {};
  const auto refusal = [] { return fail("out_path is a file of the library; refusing to overwrite it."); };
  for (const auto& root : source_roots)
    if (path_is_under(resolved, canonical_or_lexical(root)) || path_is_under(out, root)) return refusal();
  // A hard link outside the folders still writes into the library's file.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    for (const auto& root : source_roots)
      if (library_holds_inode(root, st)) return refusal();
  return {};
}

Status check_output_file(const fs::path& out, const std::vector<fs::path>& inputs) {
  TRY_STATUS(refuse_input_as_output(out, inputs));
  TRY_STATUS(refuse_library_file_as_output(out, load_sources()));
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(fmt::format("out_path is not a regular file (got {}).", out.string()));
  return {};
}

}  // namespace tovimar
