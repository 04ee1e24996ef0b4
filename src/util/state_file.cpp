#include "util/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "log/log.hpp"

namespace tovimar {

namespace {

// What stands at a state file's path when it is not a plain file: "a folder", ...
std::string not_plain_file(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  return "not a plain file";
}

// A path whose entry is reported is reported once per process; each save still
// answers its error. (Only the log is kept quiet: nothing else depends on this.)
void report_once(const fs::path& path, std::string_view target, const std::string& what) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard l(mutex);
    if (!reported.insert(path.string() + '\n' + what).second) return;
  }
  log_warn(target, "{} is {}; it is left as it is and cannot be saved", path.string(), what);
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_text(const nlohmann::json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string state_file_problem(std::string_view text, std::string_view check_error) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "the file is empty";
  try {
    [[maybe_unused]] auto parsed = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's text: "[json.exception.parse_error.101] parse error at line 1, column 2:
    // syntax error while parsing value - invalid literal; last read: '<the file's bytes>'".
    // Everything before "; last read" is the kind of error and its position.
    std::string_view what = e.what();
    if (auto cut = what.find("; last read"); cut != std::string_view::npos) what = what.substr(0, cut);
    if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string_view::npos)
      what.remove_prefix(tag + 2);
    return std::string(what);
  } catch (const nlohmann::json::exception&) {
    return "not valid JSON";
  }
  return std::string(check_error);
}

std::optional<StateFileText> read_state_file(const fs::path& path, std::string_view target,
                                             const StateFileCheck& check, std::uint64_t max_bytes) {
  auto read = read_plain_file(path, {.follow_links = false, .max_bytes = max_bytes});
  switch (read.outcome) {
    case PlainRead::missing: return std::nullopt;
    case PlainRead::not_plain: {
      struct stat st {};
      st.st_mode = static_cast<mode_t>(read.mode);
      report_once(path, target, not_plain_file(st));
      return std::nullopt;
    }
    case PlainRead::failed:
      log_warn(target, "{} cannot be read: {}", path.string(), os_error(read.error));
      return std::nullopt;
    case PlainRead::too_large: {
      // No state file of this program grows that large: set aside unread.
      StateFileText out;
      out.moved_aside =
          move_aside_corrupt(path, target, fmt::format("larger than {} bytes", max_bytes)).has_value();
      return out;
    }
    case PlainRead::done: break;
  }
  StateFileText out;
  out.text = std::move(read.text);
  if (auto ok = check(out.text); !ok) {
    // Moved aside only while the path still holds the file that was read: a
    // writer may have replaced it in the meantime.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == read.dev && now.st_ino == read.ino)
      out.moved_aside = move_aside_corrupt(path, target, state_file_problem(out.text, ok.error())).has_value();
  }
  return out;
}

Status replace_state_file(const fs::path& path, std::string_view bytes, std::string_view target,
                          const StateFileCheck& check, WriteOptions options) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      std::string what = not_plain_file(st);
      report_once(path, target, what);
      return fail(fmt::format("{} is {}, not a file; it was left as it is", path.string(), what));
    }
    // Read and moved aside when the check refuses it.
    (void)read_state_file(path, target, check, state_file_max_bytes);
  }
  auto written = write_file_atomic(path, bytes, options);
  if (!written) log_error(target, "cannot write {}: {}", path.string(), written.error());
  return written;
}

void remove_state_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // anything else is left alone
  ::unlink(path.c_str());
}

}  // namespace tovimar
