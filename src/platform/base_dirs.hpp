#pragma once
// Where the application keeps its files on Linux (XDG base folders):
//   data      ${XDG_DATA_HOME:-~/.local/share}/<bundle id>
//   cache     ${XDG_CACHE_HOME:-~/.cache}/<bundle id>
//   logs      ${XDG_STATE_HOME:-~/.local/state}/<bundle id>/logs
//   videos    `xdg-user-dir VIDEOS`, else the home folder (exports without a path go to its "Tovimar")
//   resources beside the installed executable (../share/tovimar/resources), else the source tree's resources/
// Each is resolved on every call from the environment, so tests can point HOME elsewhere.
#include <filesystem>
#include <optional>

namespace tovimar {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<fs::path> xdg_data_home();
std::optional<fs::path> data_dir();
std::optional<fs::path> cache_dir();
std::optional<fs::path> log_dir();
fs::path videos_dir();
fs::path resources_dir();
// The source tree of a development build (its resources/ and binaries/ folders).
fs::path development_tree();
// The folder of the running executable.
std::optional<fs::path> executable_dir();

// The data folder, created with all missing parents; nothing when it cannot be determined or made.
std::optional<fs::path> ensure_data_dir();
// A JSON state file in the data folder (the folder is created); nothing when there is no data folder.
std::optional<fs::path> state_file_path(std::string_view name);

}  // namespace tovimar
