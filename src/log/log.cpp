/*
 * Turns each admitted record into one escaped line of bounded length and writes it to standard
 * output and, once init_logging has run, to a file of limited size. log_record filters, escapes
 * and cuts the text, copies the two sink pointers under the Destinations mutex, and writes after
 * releasing it; each sink then serializes its own writes. RotatingFileSink counts the bytes in its
 * file, renames a full one to a time-stamped name and prunes older ones. init_logging and
 * shutdown_logging just exchange the file pointer, so a record under way finishes on the sink it
 * copied.
 */
#include "log/log.hpp"
#include "log/escape.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tovimar {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFileSize = 5'242'880;
constexpr std::size_t kKeptRotatedFiles = 3;
constexpr std::string_view kFileStem = "Tovimar";

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

// localtime_r fills the caller's struct instead of a shared static one, so several threads can
// format at once.
std::tm local_time(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// [2025-03-07][09:05:31][INFO][tovimar_lib::applog] message
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::tm tm = local_time(msg.time);
    // tm_year counts from 1900 and tm_mon from 0: 125 and 2 print as 2025-03. The logger name
    // field carries the record's target.
    fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(msg.level),
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// A moved-aside file: Tovimar_<YYYY-MM-DD_HH-MM-SS>.log, or with "_<n>" before ".log"
// when several rotations happen within one second.
struct RotatedFile {
  fs::path path;
  // Fixed-width digits from year down to second, so comparing the texts compares the times.
  std::string stamp;
  // 0 stands for a name without a counter.
  unsigned long counter = 0;
};

std::vector<RotatedFile> rotated_files(const fs::path& dir) {
  // The whole name must match, so Tovimar.log itself and unrelated files are not listed and cannot
  // be pruned. Nine digits at most keep std::stoul in range, even for a 32-bit unsigned long.
  static const std::regex pattern(R"(^Tovimar_(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})(?:_(\d{1,9}))?\.log$)");
  std::vector<RotatedFile> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) continue;
    out.push_back({it->path(), m[1].str(), m[2].matched ? std::stoul(m[2].str()) : 0});
  }
  // Oldest first.
  std::sort(out.begin(), out.end(), [](const RotatedFile& a, const RotatedFile& b) {
    // Counters compare as numbers, so _10 comes after _9; as text it would come before _2.
    return std::tie(a.stamp, a.counter) < std::tie(b.stamp, b.counter);
  });
  return out;
}

// Tovimar.log in the log folder, moved aside when a line would take it past the size limit.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(fs::path dir) : dir_(std::move(dir)), path_(dir_ / (std::string(kFileStem) + ".log")) {
    open(false);
  }
  ~RotatingFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  // base_sink calls this with its mutex held, so size_ and file_ need no lock of their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // Checked before writing, so no line is split between files. At 5,242,800 bytes an 80-byte
    // line still fits, while one of 81 bytes rotates first. An empty file is not rotated.
    if (size_ > 0 && size_ + line.size() > kMaxFileSize) rotate();
    // Tries again after an earlier failed open; if that fails too, this record is missing from the
    // file.
    if (!file_) open(false);
    if (!file_) return;
    std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed per record, so the line has left the process's buffer if the program aborts right
    // after.
    std::fflush(file_);
    size_ += written;
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  void open(bool truncate) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // The log names the user's files: readable by its owner only.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    file_ = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    // fdopen takes over the descriptor only on success; otherwise it must be closed here.
    if (fd >= 0 && !file_) ::close(fd);
    size_ = 0;
    if (!file_) return;
    struct stat st {};
    // A file left by an earlier run counts toward the limit with the size it already has.
    if (::fstat(::fileno(file_), &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
  }

  fs::path rotated_name() const {
    std::tm tm = local_time(std::chrono::system_clock::now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    std::string base = fmt::format("{}_{}", kFileStem, stamp);
    // Within one second the counter grows past every file of that second still
    // present, so the newest file always sorts last, even after older ones of
    // the same second were removed.
    std::optional<unsigned long> last;
    for (const auto& f : rotated_files(dir_))
      if (f.stamp == stamp) last = std::max(last.value_or(0), f.counter);
    // With no file of this second the plain name is used; with the plain one present it becomes
    // _1, and with _1 present _2.
    fs::path candidate = last ? dir_ / fmt::format("{}_{}.log", base, *last + 1) : dir_ / (base + ".log");
    std::error_code ec;
    // rename would silently replace an existing file, so the name is advanced until it is free.
    for (unsigned long n = last.value_or(0) + 1; fs::exists(candidate, ec); ++n)
      candidate = dir_ / fmt::format("{}_{}.log", base, n);
    return candidate;
  }

  // The file is closed before the rename because an open handle would keep writing to the moved
  // file. If the rename fails, open(false) reads the full size back, so the next line tries to
  // rotate again.
  void rotate() {
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
    }
    std::error_code ec;
    fs::rename(path_, rotated_name(), ec);
    if (ec) {
      // Keep appending rather than lose what the file holds.
      open(false);
      return;
    }
    auto moved = rotated_files(dir_);
    // The oldest come first: with 5 files, indexes 0 and 1 go and three stay. Adding on the left
    // avoids an unsigned underflow when there are fewer than three.
    for (std::size_t i = 0; i + kKeptRotatedFiles < moved.size(); ++i) fs::remove(moved[i].path, ec);
    open(true);
  }

  // Must stay declared before path_, whose initializer reads it after the constructor argument was
  // moved away.
  fs::path dir_;
  fs::path path_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

struct Destinations {
  // Guards the two pointers, not the writing.
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> out;
  std::shared_ptr<spdlog::sinks::sink> file;
};

Destinations& destinations() {
  static Destinations* d = [] {
    auto* d = new Destinations;  // never destroyed: records may come from threads still running at exit
    d->out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    d->out->set_formatter(std::make_unique<LineFormatter>());
    return d;
  }();
  return *d;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and taken for
  // control characters. Backslashes pass unchanged, so escaping twice gives the same text.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

bool log_enabled(std::string_view target, LogLevel level) {
  // Relies on the enumerators running from error to trace, so a smaller value is more severe.
  if (level <= LogLevel::warn) return true;
  if (level > LogLevel::info) return false;
  // The colons matter: "tovimar_lib::index" passes, "tovimar_library" does not.
  return target == "tovimar_lib" || target.starts_with("tovimar_lib::") || target == "frontend";
}

void log_record(std::string_view target, LogLevel level, std::string_view text) {
  if (!log_enabled(target, level)) return;
  // Every record is one line: names, peers' texts and child programs' output
  // can hold line breaks, and none of them may start a line of its own.
  const std::string escaped = escape_controls(text);
  std::string_view message = escaped;
  // Declared outside the block because message still points into it afterwards.
  std::string cut;
  if (message.size() > kMaxLogMessageBytes) {
    // keep is the index of the first dropped byte and moves back while that byte is inside a
    // character. If a three-byte character fills 16382 to 16384, keep ends at 16382 and the
    // character is dropped whole.
    std::size_t keep = kMaxLogMessageBytes;
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;  // a character's middle
    cut = fmt::format("{}… ({} more bytes not logged)", message.substr(0, keep), message.size() - keep);
    message = cut;
  }
  std::shared_ptr<spdlog::sinks::sink> out, file;
  {
    Destinations& d = destinations();
    std::lock_guard l(d.mutex);
    out = d.out;
    file = d.file;
  }
  // Holds views of target and message, which stay alive through both calls below. Sharing one
  // record gives both outputs the same time.
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  out->log(msg);
  if (file) file->log(msg);
}

void init_logging(const std::filesystem::path& log_dir) {
  auto sink = std::make_shared<RotatingFileSink>(log_dir);
  // Set before the sink is published, so no record reaches the file in spdlog's default layout.
  sink->set_formatter(std::make_unique<LineFormatter>());
  Destinations& d = destinations();
  std::lock_guard l(d.mutex);
  d.file = std::move(sink);
}

void shutdown_logging() {
  std::shared_ptr<spdlog::sinks::sink> file;
  {
    Destinations& d = destinations();
    std::lock_guard l(d.mutex);
    // Later records find no file sink. The file closes when the last holder releases the sink,
    // which may be a thread still logging.
    file = std::move(d.file);
  }
  if (file) file->flush();
}

}  // namespace tovimar
