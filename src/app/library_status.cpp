/*
 * Tells files that are really gone from files whose source folder is merely unreachable. Sources
 * that are not on disk are found first, and a missing path is then reported only if it lies under
 * a source that is still there.
 */
#include "app/library_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace tovimar {

namespace {

bool exists_on_disk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Requires a separator after the source: "/media/ab/x" starts with "/media/a" but does not lie
// under it.
bool lies_under(std::string_view path, std::string_view source) {
  if (path == source) return true;
  // A backslash anywhere in the source marks it as a Windows path.
  char sep = source.find('\\') != std::string_view::npos ? '\\' : '/';
  // A source such as "/" already ends in its separator, so the prefix is enough.
  if (!source.empty() && source.back() == sep) return path.starts_with(source);
  return path.size() > source.size() && path.starts_with(source) && path[source.size()] == sep;
}

}  // namespace

LibraryStatus library_status(const std::vector<std::string>& sources, const std::vector<std::string>& paths) {
  LibraryStatus status;
  for (const auto& s : sources)
    if (!exists_on_disk(s)) status.offline_sources.push_back(s);

  // These views point into `sources`, which stays unchanged during the call.
  std::vector<std::string_view> online;
  for (const auto& s : sources)
    if (std::ranges::find(status.offline_sources, s) == status.offline_sources.end()) online.push_back(s);

  for (const auto& p : paths) {
    if (exists_on_disk(p)) continue;
    if (std::ranges::any_of(online, [&](std::string_view s) { return lies_under(p, s); }))
      status.missing_paths.push_back(p);
  }
  return status;
}

}  // namespace tovimar
