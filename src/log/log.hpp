#pragma once
// The application's one log. Records carry a target (`tovimar_lib::...` for our
// modules, `frontend` for the interface) and a level; the filter admits WARN and
// above from everything and INFO and above from our targets and `frontend`.
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tovimar {

enum class LogLevel { error, warn, info, debug, trace };

// A record's text is cut to this many bytes (on a character boundary), with a note of what was cut.
inline constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;

// Whether a record of this target and level is written at all.
bool log_enabled(std::string_view target, LogLevel level);

// Writes one record. The message may hold line breaks and is written as it is, cut to
// kMaxLogMessageBytes; callers put text from outside through escape_controls first
// (log_at does that for every value it formats).
void log_record(std::string_view target, LogLevel level, std::string_view message);

// Line breaks and other control characters written as escapes (\n, \r, \t, \u001b),
// so a value can never start a line of its own.
std::string escape_controls(std::string_view text);

// A text value inside a record: formatted with its control characters escaped.
struct LogText {
  std::string_view text;
};

namespace log_detail {

template <class T>
decltype(auto) log_value(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return LogText{std::string_view(v)};
  else
    return (v);
}

}  // namespace log_detail

// Formats a record. The format text is the program's own; every text value put into
// it comes from somewhere (file names, settings, peers) and has its control
// characters escaped, so one record is always one line of the log.
template <class... Args>
void log_at(std::string_view target, LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!log_enabled(target, level)) return;
  // The wrapped values are temporaries that live until the record is formatted.
  log_record(target, level, fmt::vformat(static_cast<fmt::string_view>(f), fmt::make_format_args(log_detail::log_value(args)...)));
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

template <>
struct fmt::formatter<tovimar::LogText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tovimar::LogText& v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tovimar::escape_controls(v.text), ctx);
  }
};
