#include "util/paths.hpp"

namespace tovimar {

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path p = path.lexically_normal();
  const std::filesystem::path f = folder.lexically_normal();
  auto at = p.begin();
  for (auto part = f.begin(); part != f.end(); ++part, ++at) {
    // A trailing separator of the folder shows as one empty last component.
    if (part->empty() && std::next(part) == f.end()) return true;
    if (at == p.end() || *at != *part) return false;
  }
  return true;
}

}  // namespace tovimar
