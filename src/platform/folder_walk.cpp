#include "platform/folder_walk.hpp"

namespace tovimar {

namespace fs = std::filesystem;

void walk_folder(const fs::path& root, const std::function<bool(const fs::path&)>& enter,
                 const std::function<void(const fs::path&)>& file) {
  if (!enter(root)) return;
  std::error_code ec;
  fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    auto status = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(status))
      walk_folder(it->path(), enter, file);
    else if (fs::is_regular_file(status))
      file(it->path());
  }
}

}  // namespace tovimar
