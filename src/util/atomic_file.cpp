/*
 * Replaces files whole, reads regular files within a size limit and clears up after writes or
 * parses that failed. A write goes to a hidden sibling of the target, which takes the target's
 * name only after its bytes are synced, so a failure before the rename leaves the old file alone.
 * Both text-returning readers go through read_plain_file and turn its outcome into a value or an
 * error. The sweep for leftovers depends on the exact temporary name the writer builds.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "log/log.hpp"

namespace tovimar {

namespace {

}  // namespace

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Status write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
  return write_file_atomic(path, [bytes](const ByteSink& sink) { return sink(bytes); }, options);
}

Status write_file_atomic(const fs::path& path, const std::function<Status(const ByteSink&)>& produce,
                         WriteOptions options) {
  // The temporary file must share the target's folder because a rename cannot cross file systems.
  // A bare file name has an empty parent, so "." stands in.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string templ = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file and writes the chosen characters into templ, which the later unlink
  // and rename calls rely on.
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return fail(os_error(errno));
  mode_t mode = options.secret ? 0600 : 0644;
  if (!options.secret) {
    // Honour the umask for ordinary files, as a plain create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this gives 0666 & ~022 = 0644.
    mode = 0666 & ~mask;
  }
  // Takes errno by value, since close and unlink may overwrite it before the message is built.
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(templ.c_str());
    return fail(os_error(err));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(errno);
  auto sink = [&](std::string_view bytes) -> Status {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // write may accept only part of the bytes, so the loop advances by n; an interrupted call is
      // simply repeated.
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  };
  if (auto produced = produce(sink); !produced) {
    ::close(fd);
    ::unlink(templ.c_str());
    return produced;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return cleanup(errno);
  // Not routed through cleanup, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(templ.c_str());
    return fail(os_error(err));
  }
  if (::rename(templ.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(templ.c_str());
    return fail(os_error(err));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // Failing to open or sync the folder is not reported, because the new file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

PlainFile read_plain_file(const fs::path& path, const ReadOptions& options) {
  PlainFile out;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      out.outcome = PlainRead::missing;
      return out;
    }
    // open can refuse something that exists, such as a link under O_NOFOLLOW. lstat looks at the
    // entry itself, so this is answered as not_plain rather than as an error; err was saved first.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      out.outcome = PlainRead::not_plain;
      out.mode = st.st_mode;
      return out;
    }
    out.outcome = PlainRead::failed;
    out.error = err;
    return out;
  }
  // Checks the opened descriptor, not the path, so the answers hold for the file being read even
  // if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.outcome = PlainRead::failed;
    out.error = errno;
    ::close(fd);
    return out;
  }
  out.mode = st.st_mode;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  if (!S_ISREG(st.st_mode)) {
    out.outcome = PlainRead::not_plain;
    ::close(fd);
    return out;
  }
  // A file of exactly max_bytes is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) {
    out.outcome = PlainRead::too_large;
    out.size = static_cast<std::uint64_t>(st.st_size);
    ::close(fd);
    return out;
  }
  out.text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.outcome = PlainRead::failed;
      out.error = errno;
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (out.text.size() > options.max_bytes) {
      out.outcome = PlainRead::too_large;
      // Here size is what had been read when the limit was passed, not necessarily the file's full
      // length.
      out.size = out.text.size();
      out.text.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, const ReadOptions& options) {
  auto read = read_plain_file(path, options);
  switch (read.outcome) {
    case PlainRead::done: return std::optional<std::string>(std::move(read.text));
    case PlainRead::missing: return std::optional<std::string>{};
    case PlainRead::not_plain:
      return fail(fmt::format("{} is {}", path.string(),
                              S_ISDIR(read.mode) ? "a folder" : S_ISLNK(read.mode) ? "a symbolic link" : "not a plain file"));
    case PlainRead::too_large: return fail(fmt::format("{} is larger than {} bytes", path.string(), options.max_bytes));
    case PlainRead::failed: break;
  }
  return fail(os_error(read.error));
}

Result<std::string> read_whole_file(const fs::path& path, const ReadOptions& options) {
  auto text = TRY(read_file_if_exists(path, options));
  // Also the answer when a parent is not a folder, since read_plain_file reports ENOTDIR as
  // missing too.
  if (!text) return fail(os_error(ENOENT));
  return std::move(*text);
}

void remove_stale_temp_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For ".state.json.tmp-a1B2c3" the tag is at 11 and the length is 22, leaving the required 11
    // characters: five for ".tmp-" and six random ones. A tag at 0 means no file name precedes it.
    const auto tag = name.rfind(".tmp-");
    // The name write_file_atomic gives: a dot, the file's name, ".tmp-" and six characters.
    if (name.size() < 2 || name[0] != '.' || tag == std::string::npos || tag == 0 || name.size() - tag != 11) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0)
      log_info("tovimar_lib::state", "removed {}, left by a write that did not finish", it->path().string());
  }
}

std::optional<fs::path> move_aside_corrupt(const fs::path& path, std::string_view target, std::string_view reason) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  fs::path aside = path;
  aside += fmt::format(".corrupt-{}", stamp);
  // The first choice has no counter; if it is taken, "-1", "-2" and so on are tried, each rebuilt
  // from the original path.
  for (int n = 1; fs::exists(aside) && n < 1000; ++n) {
    aside = path;
    aside += fmt::format(".corrupt-{}-{}", stamp, n);
  }
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log_warn(target, "could not move aside unreadable {}: {}", path.string(), ec.message());
    return std::nullopt;
  }
  log_warn(target, "{} could not be read ({}); moved aside as {}", path.string(), reason, aside.string());
  return aside;
}

}  // namespace tovimar
