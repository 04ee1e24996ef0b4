#pragma once
// Moving files to the desktop's trash, as the freedesktop.org trash
// specification lays it out, so file managers list them and can put them back:
// - a file on the home folder's file system goes to $XDG_DATA_HOME/Trash
//   (~/.local/share/Trash): the file itself into files/<name>, and
//   info/<name>.trashinfo with its original Path= and its DeletionDate=;
// - a file on another file system goes to that file system's own trash at its
//   top folder: .Trash/<uid> when the administrator made a shared .Trash
//   (a real folder with the sticky bit), else .Trash-<uid>.
// <name> is the file's name, made unique with " 2", " 3", ... before the
// extension when the trash already holds one. A file is only ever renamed into
// the trash: when that cannot be done it stays where it is and the error is
// answered; it is never copied or deleted instead.
#include <filesystem>

#include "util/result.hpp"

namespace tovimar {

// Moves the file or folder at `path` (a symbolic link itself, not its target)
// to the trash; answers where it went.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& path);

// The home trash folder ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash).
std::optional<std::filesystem::path> home_trash_dir();

// A path as a trashinfo Path= value: percent-encoded except the unreserved
// characters and "/".
std::string trashinfo_escape(std::string_view path);

}  // namespace tovimar
