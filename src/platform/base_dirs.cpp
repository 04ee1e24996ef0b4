/*
 * Resolves the application's folders from environment variables, the user's passwd entry, build
 * constants and the path of the running binary. The XDG folders share one lookup that falls back
 * to a folder under home, so they come back empty when neither gives an absolute path. Only
 * ensure_data_dir writes to disk, and state_file_path goes through it, so asking for a state
 * file's path creates its folder.
 */
#include "platform/base_dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_config.hpp"

namespace tovimar {

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
  return p;
}

// With XDG_CACHE_HOME unset, empty or relative and HOME=/home/u, the fallback ".cache" gives
// /home/u/.cache.
std::optional<fs::path> xdg(const char* var, const char* fallback_under_home) {
  if (auto p = env_path(var)) return *p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback_under_home;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env_path("HOME")) return h;
  // The entry lives in storage that a later passwd lookup may overwrite, so its folder is copied
  // into a path at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg_data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> data_dir() {
  auto base = xdg_data_home();
  if (!base) return std::nullopt;
  return *base / build::bundle_id;
}

std::optional<fs::path> cache_dir() {
  auto base = xdg("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / build::bundle_id;
}

std::optional<fs::path> log_dir() {
  auto base = xdg("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / build::bundle_id / "logs";
}

fs::path videos_dir() {
  auto home = home_dir().value_or(fs::path("/"));
  if (FILE* p = ::popen("xdg-user-dir VIDEOS 2>/dev/null", "r")) {
    std::array<char, 4096> buf{};
    std::string out;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // xdg-user-dir answers the home folder itself when no Videos folder is configured.
    if (!out.empty() && fs::path(out).is_absolute() && fs::is_directory(out)) return fs::path(out);
  }
  return home;
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

fs::path development_tree() { return fs::path(build::source_dir); }

fs::path resources_dir() {
  if (auto exe = executable_dir()) {
    auto installed = *exe / ".." / "share" / "tovimar" / "resources";
    std::error_code ec;
    // Resolves the ".." step: a binary in /usr/bin yields /usr/share/tovimar/resources.
    if (fs::is_directory(installed, ec)) return fs::weakly_canonical(installed, ec);
  }
  return development_tree() / "resources";
}

std::optional<fs::path> ensure_data_dir() {
  auto d = data_dir();
  if (!d) return std::nullopt;
  std::error_code ec;
  // The error code decides, not the returned bool, which is also false when the folder already
  // exists.
  fs::create_directories(*d, ec);
  if (ec) return std::nullopt;
  // The data folder holds the library, its settings and keys: its owner's only.
  struct stat st {};
  // lstat does not follow a symbolic link, so a linked data folder keeps its mode, as does one
  // owned by another user. A mode of 0755 has group and other bits (055) and becomes 0700.
  if (::lstat(d->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 && st.st_uid == ::getuid())
    ::chmod(d->c_str(), st.st_mode & 0700);
  return d;
}

std::optional<fs::path> state_file_path(std::string_view name) {
  auto d = ensure_data_dir();
  if (!d) return std::nullopt;
  return *d / name;
}

}  // namespace tovimar
