#pragma once
// Path containment, compared component by component.
#include <filesystem>

namespace tovimar {

// True when `path` equals `folder` or lies inside it, component by component
// (/a/bc is not under /a/b). Both are taken lexically normal first, so a ".."
// that climbs out of the folder is not inside it; a trailing separator of the
// folder does not matter. Nothing is read from the disk.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tovimar
