#pragma once
// Handing things to the desktop: opening a folder or a web link in the user's
// default application, and showing a file in the file manager.
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// Starts `argv` (argv[0] looked up on PATH) with the application's standard
// streams and without waiting; the child is reaped in the background and none
// of our other descriptors reach it. Fails with the system's reason when it
// cannot be started; what the program does afterwards is not watched.
Status launch_detached(const std::vector<std::string>& argv);

// `xdg-open target`, launched as above.
Status open_with_default_app(const std::string& target);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1.ShowItems
// on the session bus); when no file manager answers, opens the folder that holds it.
Status reveal_in_file_manager(const fs::path& path);

}  // namespace tovimar
