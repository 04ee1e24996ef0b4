#pragma once
// The application's one log. Records carry a target (`tovimar_lib::...` for our
// modules, `frontend` for the interface) and a level; the filter admits WARN and
// above from everything and INFO and above from our targets and `frontend`.
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace tovimar {

enum class LogLevel { error, warn, info, debug, trace };

// Whether a record of this target and level is written at all.
bool log_enabled(std::string_view target, LogLevel level);

// Writes one record as one line: line breaks and other control characters in the
// message are written as escapes (\n, \r, \t, \u001b).
void log_record(std::string_view target, LogLevel level, std::string_view message);

template <class... Args>
void log_at(std::string_view target, LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!log_enabled(target, level)) return;
  log_record(target, level, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(target, LogLevel::error, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(target, LogLevel::warn, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(target, LogLevel::info, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(target, LogLevel::debug, f, std::forward<Args>(args)...);
}

// Starts writing to "Tovimar.log" in `log_dir` (folder and file created at once) besides
// standard output. A line that would take the file past 5,242,880 bytes first moves it
// aside as "Tovimar_<YYYY-MM-DD_HH-MM-SS>.log" ("_<n>" added within one second); the three
// newest moved-aside files remain. Until this is called, records go to standard output only.
void init_logging(const std::filesystem::path& log_dir);

// Stops the file destination (flushes it). Tests use it between runs.
void shutdown_logging();

}  // namespace tovimar
