/*
 * Filters log records and prints them to standard output; log_record doesn't consult log_enabled,
 * so callers must ask first.
 */
#include "applog/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tovimar {

namespace {

std::mutex g_mutex;

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    default: return "TRACE";
  }
}

}  // namespace

bool log_enabled(std::string_view target, LogLevel level) {
  // Errors and warnings pass for every target, debug and trace for none. Info needs one of the
  // targets below: "tovimar_lib::store" passes, "tovimar_library" doesn't.
  if (level <= LogLevel::warn) return true;
  if (level > LogLevel::info) return false;
  return target == "tovimar_lib" || target.starts_with("tovimar_lib::") || target == "frontend";
}

void log_record(std::string_view target, LogLevel level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = fmt::format("{}[{}][{}] {}\n", stamp, level_name(level), target, message);
  // The line is already formatted here, so the lock covers only writing and flushing, which keeps
  // lines whole across threads.
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void init_logging(const std::filesystem::path&) {}
void shutdown_logging() {}

}  // namespace tovimar
