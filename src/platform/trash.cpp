/*
 * Moves a file or folder to the trash by renaming it, which works only within one file system.
 * `trash_for` therefore picks the home trash when the devices match, or else a trash at the top of
 * the file's own mount. `move_to_trash` then reserves a free name by creating its info file,
 * writes the original path and date there, and renames the item into `files` last, removing the
 * info file if a step fails.
 */
#include "platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/base_dirs.hpp"

namespace tovimar {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Makes `dir` (one level) private to the user unless it is already a real folder.
Status ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return fail(fmt::format("{}: {}", dir.string(), errno_text(errno)));
  // lstat does not follow links, so a link to a folder is refused as well.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt::format("{}: not a folder", dir.string()));
  return {};
}

// The folder where the file system holding `path` (whose device is `dev`) is mounted.
fs::path mount_top(const fs::path& path, dev_t dev) {
  // For /mnt/usb/a/b.txt it starts at /mnt/usb/a and climbs to /mnt/usb, then stops because /mnt
  // is on another device.
  fs::path top = path.parent_path();
  while (top.has_relative_path()) {
    fs::path up = top.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = up;
  }
  return top;
}

struct TrashPlace {
  fs::path dir;        // holds files/ and info/
  fs::path info_path;  // what Path= records: absolute, or relative to the top folder
};

Result<TrashPlace> trash_for(const fs::path& path, const struct stat& file) {
  auto home = home_trash_dir();
  if (home) {
    std::error_code ec;
    // The error is ignored here; if the parent is still missing, `ensure_private_dir` fails and
    // reports it.
    fs::create_directories(home->parent_path(), ec);
    if (auto made = ensure_private_dir(*home); !made) return std::unexpected(made.error());
    struct stat st {};
    if (::stat(home->c_str(), &st) == 0 && st.st_dev == file.st_dev) return TrashPlace{*home, path};
  }
  // Another file system: its own trash at its top folder.
  const fs::path top = mount_top(path, file.st_dev);
  const std::string uid = std::to_string(::getuid());
  fs::path dir;
  const fs::path shared = top / ".Trash";
  struct stat st {};
  // The shared folder counts only if it is a real folder with the sticky bit, which keeps users
  // from removing each other's entries.
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    dir = shared / uid;
    // An empty `dir` leads to the per-user folder below instead of ending in an error.
    if (auto made = ensure_private_dir(dir); !made) dir.clear();
  }
  if (dir.empty()) {
    dir = top / (".Trash-" + uid);
    if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  }
  // With top /mnt/usb, /mnt/usb/a/b.txt is recorded as a/b.txt, which stays true if the disk is
  // mounted elsewhere.
  return TrashPlace{dir, path.lexically_relative(top)};
}

std::string deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// "name", "name 2.ext", "name 3.ext", ...
std::string candidate_name(const fs::path& name, int n) {
  if (n == 1) return name.string();
  // Only the last extension counts as one: "a.tar.gz" with n = 2 becomes "a.tar 2.gz".
  return fmt::format("{} {}{}", name.stem().string(), n, name.extension().string());
}

}  // namespace

std::optional<fs::path> home_trash_dir() {
  auto base = xdg_data_home();
  if (!base) return std::nullopt;
  return *base / "Trash";
}

std::string trashinfo_escape(std::string_view path) {
  std::string out;
  // Works byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes;
  // slashes stay as separators.
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<fs::path> move_to_trash(const fs::path& input) {
  fs::path path = input.is_absolute() ? input : fs::absolute(input);
  path = path.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // "dir/" names the folder
  if (!path.has_relative_path()) return fail("the root folder cannot be moved to the trash");
  struct stat file {};
  // lstat looks at a link itself, so the link is what gets trashed, not its target.
  if (::lstat(path.c_str(), &file) != 0) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));

  auto place = TRY(trash_for(path, file));
  const fs::path files = place.dir / "files", info = place.dir / "info";
  TRY_STATUS(ensure_private_dir(files));
  TRY_STATUS(ensure_private_dir(info));

  const std::string text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                       trashinfo_escape(place.info_path.string()), deletion_date());
  const fs::path name = path.filename();
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate = candidate_name(name, n);
    const fs::path info_file = info / (candidate + ".trashinfo");
    const fs::path target = files / candidate;
    // The info file is claimed first (O_EXCL): two trashings never pick one name.
    int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The name is taken, so the next number is tried.
      if (errno == EEXIST) continue;
      return fail(fmt::format("{}: {}", info_file.string(), errno_text(errno)));
    }
    struct stat existing {};
    // rename would replace an existing file, so an occupied target gives up this name and its new
    // info file.
    if (::lstat(target.c_str(), &existing) == 0) {  // a leftover without its info file
      ::close(fd);
      ::unlink(info_file.c_str());
      continue;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      int err = errno;
      ::unlink(info_file.c_str());
      return fail(fmt::format("{}: {}", info_file.string(), errno_text(err)));
    }
    // Done last, so an item in the trash already has its info file; a failed rename removes that
    // file and leaves the item in place.
    if (::rename(path.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(info_file.c_str());
      return fail(fmt::format("{}: {}", path.string(), errno_text(err)));
    }
    return target;
  }
  return fail(fmt::format("{}: no free name in the trash", path.string()));
}

}  // namespace tovimar
