/*
 * Asks statx for both times in one call, then trusts a time only if the returned mask marks it as
 * filled in and its nanoseconds stay below one second.
 */
#include "platform/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tovimar {

std::optional<FileTime> file_creation_time(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_nsec < 1'000'000'000u)
    return FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  if (!(sx.stx_mask & STATX_MTIME) || sx.stx_mtime.tv_nsec >= 1'000'000'000u) return std::nullopt;
  return FileTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
}

}  // namespace tovimar
