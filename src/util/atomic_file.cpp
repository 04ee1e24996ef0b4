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
#include "log/escape.hpp"

namespace tovimar {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string templ = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return fail(os_error(errno));
  mode_t mode = options.secret ? 0600 : 0644;
  if (!options.secret) {
    // Honour the umask for ordinary files, as a plain create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(templ.c_str());
    return fail(os_error(err));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup(errno);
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
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(os_error(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(os_error(errno));
  return std::optional<std::string>(ss.str());
}

Result<std::string> read_whole_file(const fs::path& path) {
  auto text = TRY(read_file_if_exists(path));
  if (!text) return fail(os_error(ENOENT));
  return std::move(*text);
}

std::optional<fs::path> move_aside_corrupt(const fs::path& path, std::string_view target, std::string_view reason) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  fs::path aside = path;
  aside += fmt::format(".corrupt-{}", stamp);
  for (int n = 1; fs::exists(aside) && n < 1000; ++n) {
    aside = path;
    aside += fmt::format(".corrupt-{}-{}", stamp, n);
  }
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log_warn(target, "could not move aside unreadable {}: {}", escape_controls(path.string()), ec.message());
    return std::nullopt;
  }
  log_warn(target, "{} could not be read ({}); moved aside as {}", escape_controls(path.string()), reason,
           escape_controls(aside.string()));
  return aside;
}

}  // namespace tovimar
