/*
 * Answers GET and HEAD requests with the contents of a file on disk. A request path is opened in a
 * blocking step, either directly or after a scope check on its resolved form, and the open
 * descriptor then goes through one shared coroutine that judges the date conditions and the Range
 * header and builds the response. Type, size and modification time come from the descriptor, so
 * they describe the file that is actually open. Below that sit pure helpers: the media type
 * lookup, the HTTP date reader and writer, and the range evaluator.
 */
#include "net/file_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "util/blocking.hpp"
#include "util/text.hpp"

// g++ 12 misreads the coroutine frame's sized delete as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovimar::http {

namespace {

// A common table of file extensions and media types.
const std::unordered_map<std::string_view, std::string_view>& media_types() {
  // Built once, on the first call. Keys are lower case without the dot, so a caller must lower the
  // extension before looking it up. Keys and values view string literals, which is why a returned
  // view stays valid for the life of the program.
  static const std::unordered_map<std::string_view, std::string_view> table = {
      // images
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"}, {"png", "image/png"},
      {"webp", "image/webp"}, {"gif", "image/gif"}, {"bmp", "image/bmp"}, {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"heic", "image/heic"}, {"heif", "image/heif"}, {"avif", "image/avif"},
      {"svg", "image/svg+xml"}, {"svgz", "image/svg+xml"}, {"ico", "image/x-icon"}, {"jxl", "image/jxl"},
      {"dng", "image/x-adobe-dng"}, {"cr2", "image/x-canon-cr2"}, {"nef", "image/x-nikon-nef"},
      {"arw", "image/x-sony-arw"}, {"psd", "image/vnd.adobe.photoshop"}, {"tga", "image/x-tga"},
      // video
      {"mp4", "video/mp4"}, {"m4v", "video/x-m4v"}, {"mov", "video/quicktime"}, {"qt", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"wmv", "video/x-ms-wmv"},
      {"flv", "video/x-flv"}, {"mpg", "video/mpeg"}, {"mpeg", "video/mpeg"}, {"mpe", "video/mpeg"},
      {"m1v", "video/mpeg"}, {"m2v", "video/mpeg"}, {"ogv", "video/ogg"}, {"3gp", "video/3gpp"},
      {"3g2", "video/3gpp2"}, {"ts", "video/mp2t"}, {"mts", "video/mp2t"}, {"m2ts", "video/mp2t"},
      {"asf", "video/x-ms-asf"}, {"f4v", "video/mp4"}, {"mxf", "application/mxf"},
      // audio
      {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"aac", "audio/aac"}, {"wav", "audio/wav"},
      {"flac", "audio/flac"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"}, {"opus", "audio/opus"},
      {"weba", "audio/webm"}, {"aif", "audio/x-aiff"}, {"aiff", "audio/x-aiff"}, {"mid", "audio/midi"},
      {"midi", "audio/midi"}, {"wma", "audio/x-ms-wma"},
      // text and documents
      {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"}, {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"json", "application/json"}, {"xml", "text/xml"}, {"txt", "text/plain"},
      {"text", "text/plain"}, {"log", "text/plain"}, {"csv", "text/csv"}, {"tsv", "text/tab-separated-values"},
      {"md", "text/markdown"}, {"srt", "application/x-subrip"}, {"vtt", "text/vtt"}, {"ass", "text/x-ssa"},
      {"ssa", "text/x-ssa"}, {"edl", "text/plain"}, {"fcpxml", "application/xml"}, {"ics", "text/calendar"},
      {"rtf", "application/rtf"}, {"pdf", "application/pdf"}, {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"}, {"epub", "application/epub+zip"},
      {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
      // fonts
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      // archives and binaries
      {"zip", "application/zip"}, {"gz", "application/gzip"}, {"tgz", "application/gzip"},
      {"bz2", "application/x-bzip2"}, {"xz", "application/x-xz"}, {"zst", "application/zstd"},
      {"7z", "application/x-7z-compressed"}, {"rar", "application/vnd.rar"}, {"tar", "application/x-tar"},
      {"br", "application/x-brotli"}, {"bin", "application/octet-stream"}, {"exe", "application/octet-stream"},
      {"dmg", "application/x-apple-diskimage"}, {"iso", "application/x-iso9660-image"},
      {"onnx", "application/octet-stream"}, {"gguf", "application/octet-stream"},
  };
  return table;
}

// Space through tilde and the tab pass; other control bytes and everything from 0x80 up fail. An
// empty value passes.
bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Day and month names of HTTP dates: English whatever the process locale says.
constexpr std::string_view day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The order matters in all three name tables: DateReader::name returns the index, and
// format_http_date indexes the short names with the zero-based tm_wday and tm_mon.
constexpr std::string_view long_day_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class DateForm { imf, rfc850, asctime };

// Reads one date form left to right; any text left over refuses it.
class DateReader {
 public:
  // Holds a view of the text, not a copy, so the text must outlive the reader. Each successful
  // read removes what it matched from the front; a failed read removes nothing.
  explicit DateReader(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  bool literal(std::string_view word) {
    if (!s_.starts_with(word)) return false;
    s_.remove_prefix(word.size());
    return true;
  }
  // One of the names (ASCII letter case ignored), as its index.
  template <std::size_t N>
  std::optional<int> name(const std::string_view (&names)[N]) {
    // The first name that is a prefix of the remaining text wins. "Sun" therefore also matches the
    // start of "Sunday", and it is the separator expected next that rejects the wrong date form.
    for (std::size_t k = 0; k < N; ++k) {
      const auto& n = names[k];
      if (s_.size() < n.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size() && same; ++i) same = ascii_lower(s_[i]) == ascii_lower(n[i]);
      if (!same) continue;
      s_.remove_prefix(n.size());
      return static_cast<int>(k);
    }
    return std::nullopt;
  }
  // From `min` to `max` decimal digits.
  std::optional<int> number(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (n < s_.size() && n < max && s_[n] >= '0' && s_[n] <= '9') ++n;
    // Digits beyond `max` stay in the text, so the next literal refuses them: number(2, 2) on
    // "123" takes 12 and leaves "3".
    if (n < min) return std::nullopt;
    int v = 0;
    // The result needs no check, since the counted characters are all digits and the callers ask
    // for at most four, which fits an int.
    std::from_chars(s_.data(), s_.data() + n, v);
    s_.remove_prefix(n);
    return v;
  }

 private:
  std::string_view s_;
};

// Each form gets a fresh reader over the whole text, so a failed attempt leaves nothing behind for
// the next one. The weekday must be a known name but is not compared with the date.
std::optional<std::chrono::sys_seconds> read_http_date(std::string_view text, DateForm form) {
  DateReader r(text);
  std::optional<int> day, month, year, hour, minute, second;
  // Reads HH:MM:SS with exactly two digits each, shared by the three forms. The ranges are checked
  // after the switch.
  auto clock = [&] {
    hour = r.number(2, 2);
    if (!hour || !r.literal(":")) return false;
    minute = r.number(2, 2);
    if (!minute || !r.literal(":")) return false;
    second = r.number(2, 2);
    return second.has_value();
  };
  switch (form) {
    case DateForm::imf:  // Sun, 06 Nov 1994 08:49:37 GMT
      if (!r.name(day_names) || !r.literal(", ") || !(day = r.number(1, 2)) || !r.literal(" ") ||
          !(month = r.name(month_names)) || !r.literal(" ") || !(year = r.number(4, 4)) || !r.literal(" ") || !clock() ||
          !r.literal(" GMT"))
        return std::nullopt;
      break;
    case DateForm::rfc850:  // Sunday, 06-Nov-94 08:49:37 GMT
      // The two-digit year is widened with a pivot at 69: 94 becomes 1994, 68 becomes 2068 and 69
      // becomes 1969.
      if (!r.name(long_day_names) || !r.literal(", ") || !(day = r.number(1, 2)) || !r.literal("-") ||
          !(month = r.name(month_names)) || !r.literal("-") || !(year = r.number(2, 2)) || !r.literal(" ") || !clock() ||
          !r.literal(" GMT"))
        return std::nullopt;
      *year += *year < 69 ? 2000 : 1900;
      break;
    case DateForm::asctime:  // Sun Nov  6 08:49:37 1994
      if (!r.name(day_names) || !r.literal(" ") || !(month = r.name(month_names)) || !r.literal(" ")) return std::nullopt;
      // A one-digit day is padded with a second space ("Nov  6"), a two-digit one is not ("Nov
      // 16"), so this space is optional and the result is ignored on purpose.
      r.literal(" ");
      if (!(day = r.number(1, 2)) || !r.literal(" ") || !clock() || !r.literal(" ") || !(year = r.number(4, 4)))
        return std::nullopt;
      break;
  }
  // Every form that gets here has filled in all the fields, so dereferencing them is valid. Second
  // 60 is let through for leap seconds and rolls over in the sum: 08:49:60 becomes 08:50:00.
  if (!r.done() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Month names count from 0 and chrono months from 1, hence the + 1. The ok() check then refuses
  // days that the month does not have, such as 31 February.
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month + 1)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range. Signs and inner spaces
  // are refused here as well.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number above the 64-bit maximum is reported by from_chars as out of range and yields nullopt
  // instead of a wrapped value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result of an open attempt: either `fd` is open and `st` describes it, or `fd` is -1 and
// `err` holds the errno value. It has no destructor, so whoever receives an open one must pass the
// descriptor on to an owner.
struct OpenedFile {
  int fd = -1;
  int err = 0;
  struct stat st {};
};

Response method_refusal() {
  Response r = empty_response(bhttp::status::method_not_allowed);
  r.headers.set(bhttp::field::allow, "GET,HEAD");
  return r;
}

}  // namespace

std::string_view media_type_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A name without a dot, or whose sole dot comes first (".profile"), has no extension. The last
  // dot decides, so "a.tar.gz" is looked up as "gz".
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  ext = ascii_lowercase(ext);
  auto it = media_types().find(ext);
  return it == media_types().end() ? std::string_view("application/octet-stream") : it->second;
}

std::string format_http_date(std::chrono::sys_seconds t) {
  std::time_t tt = t.time_since_epoch().count();
  // gmtime_r fills this local struct, so concurrent calls share no buffer, and the time is broken
  // down in UTC as the "GMT" suffix requires.
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", day_names[tm.tm_wday], tm.tm_mday, month_names[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  std::string_view s = trim_ows(text);
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  for (auto form : {DateForm::imf, DateForm::rfc850, DateForm::asctime})
    if (auto t = read_http_date(s, form)) return t;
  return std::nullopt;
}

// Ends are inclusive. For a size of 1000, "bytes=0-499" gives 0 to 499, "bytes=900-" and
// "bytes=-100" both give 900 to 999, and "bytes=900-2000" is cut to 900 to 999. A value with
// characters outside visible ASCII and tab gets the default answer, the same one send_opened
// starts with.
RangeAnswer evaluate_range(std::string_view value, std::uint64_t size) {
  if (!visible_ascii_or_tab(value)) return {};
  std::string_view v = trim_ows(value);
  constexpr std::string_view unit = "bytes=";
  // The length is checked first because the loop below indexes the value up to the length of the
  // unit.
  if (v.size() < unit.size()) return {RangeOutcome::unsatisfiable, {}};
  for (std::size_t i = 0; i < unit.size(); ++i)
    if (ascii_lower(v[i]) != unit[i]) return {RangeOutcome::unsatisfiable, {}};
  v.remove_prefix(unit.size());
  std::vector<ByteRange> ranges;
  bool any = false;
  while (true) {
    auto comma = v.find(',');
    std::string_view part = trim_ows(v.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,," still holds one range. A list of nothing
    // but commas leaves `any` false and is refused after the loop.
    if (!part.empty()) {
      any = true;
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return {RangeOutcome::unsatisfiable, {}};
      std::string_view a = trim_ows(part.substr(0, dash));
      std::string_view b = trim_ows(part.substr(dash + 1));
      ByteRange r;
      // Suffix form: the number counts bytes from the end of the file. Requiring it to be no
      // larger than the size keeps the subtraction from wrapping below zero.
      if (a.empty()) {
        auto n = parse_u64(b);
        if (!n || *n > size || (*n == 0 && size > 0)) return {RangeOutcome::unsatisfiable, {}};
        r.first = size - *n;
        r.last = size == 0 ? 0 : size - 1;
      } else {
        auto first = parse_u64(a);
        if (!first) return {RangeOutcome::unsatisfiable, {}};
        std::uint64_t last;
        if (b.empty()) {
          last = size == 0 ? 0 : size - 1;
        } else {
          auto l = parse_u64(b);
          if (!l) return {RangeOutcome::unsatisfiable, {}};
          last = *l;
          // The order of the ends is tested on the requested numbers, before the last one is cut
          // down to the end of the file.
          if (*first > last) return {RangeOutcome::unsatisfiable, {}};
          if (size > 0) last = std::min(last, size - 1);
        }
        // A first byte at or past the end cannot be served: with size 1000, "1000-" is refused
        // while "999-" gives the last byte. An empty file has no valid first byte at all.
        if (*first >= size || *first > last) return {RangeOutcome::unsatisfiable, {}};
        r.first = *first;
        r.last = last;
      }
      ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  if (!any) return {RangeOutcome::unsatisfiable, {}};
  std::vector<ByteRange> sorted = ranges;
  // Sorting by first byte lets the loop find any overlap by comparing neighbours. Because ends are
  // inclusive, 0-5 and 5-9 overlap at byte 5, while 0-4 and 5-9 do not and count as multiple
  // ranges.
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].first <= sorted[i - 1].last) return {RangeOutcome::unsatisfiable, {}};
  if (ranges.size() > 1) return {RangeOutcome::multiple, {}};
  return {RangeOutcome::one, ranges.front()};
}

namespace {

// Opens a file for sending. With `no_links` the path must be resolved already:
// its last component is opened without following a link, and the descriptor's
// own path must be the one asked for, so a link swapped in anywhere on the way
// after the path was resolved and checked leads nowhere.
OpenedFile open_for_sending(const std::string& p, bool no_links) {
  OpenedFile o;
  // Never waits on a pipe or a device that has nothing to give.
  o.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_links ? O_NOFOLLOW : 0));
  if (o.fd < 0) {
    o.err = errno;
    return o;
  }
  // Takes the error by value, so an errno passed in is read before close can change it. Resetting
  // `fd` to -1 marks the result as failed and keeps the closed number from being used again.
  auto refuse = [&o](int err) {
    o.err = err;
    ::close(o.fd);
    o.fd = -1;
  };
  if (no_links) {
    // readlink writes no terminating zero, so the comparison uses the returned length.
    char held[PATH_MAX + 1];
    const std::string self = fmt::format("/proc/self/fd/{}", o.fd);
    ssize_t n = ::readlink(self.c_str(), held, PATH_MAX);
    if (n < 0 || std::string_view(held, static_cast<std::size_t>(n)) != p) {
      refuse(ELOOP);
      return o;
    }
  }
  // Asks the descriptor rather than the path, so the type and size belong to the file that was
  // opened even if the name now points elsewhere.
  if (::fstat(o.fd, &o.st) != 0) refuse(errno);
  else if (!S_ISREG(o.st.st_mode)) refuse(S_ISDIR(o.st.st_mode) ? EISDIR : ENOENT);
  return o;
}

// Declared ahead because both public senders use it before its definition at the end.
asio::awaitable<Response> send_opened(const Request& req, const std::filesystem::path& path, OpenedFile f);

}  // namespace

// `req` and `path` are held by reference across suspension points, so the caller must keep both
// alive until the coroutine finishes. The method is judged before the disk is touched.
asio::awaitable<Response> send_file(const Request& req, const std::filesystem::path& path) {
  if (req.method != bhttp::verb::get && req.method != bhttp::verb::head) co_return method_refusal();
  // The blocking step captures by reference only: g++ 12 destroys a temporary
  // with non-trivial captures twice when it appears inside co_await.
  const std::string p = path.string();
  auto open_file = [&p] { return open_for_sending(p, false); };
  OpenedFile f = co_await run_blocking(open_file);
  Response res = co_await send_opened(req, path, f);
  co_return res;
}

// Links are followed first and the scope is asked about the real path, so a link inside an allowed
// folder is judged by its target. A refusal with false means there is no such regular file; one
// with true means the file exists but the scope rejected it, and carries the resolved path. An
// unset scope refuses everything.
std::expected<std::filesystem::path, ScopeRefusal> resolve_in_scope(const std::filesystem::path& path,
                                                                    const PathScope& scope) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::unexpected(ScopeRefusal{false, {}});
  std::filesystem::path resolved(buffer);
  struct stat st {};
  if (::stat(buffer, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ScopeRefusal{false, {}});
  if (!scope || !scope(resolved)) return std::unexpected(ScopeRefusal{true, std::move(resolved)});
  return resolved;
}

// Uses the process id instead of "self", so the path names this process's descriptor even when
// another process opens it. It works only while `fd` is still open here.
std::string ScopedFile::proc_path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), *fd); }

// Any failure to open after the scope check is reported like a missing file. On success the
// descriptor goes to share_fd, and the size is the one fstat gave for it.
std::expected<ScopedFile, ScopeRefusal> open_in_scope(const std::filesystem::path& path, const PathScope& scope) {
  auto resolved = resolve_in_scope(path, scope);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  OpenedFile f = open_for_sending(resolved->string(), true);
  if (f.fd < 0) return std::unexpected(ScopeRefusal{false, {}});
  return ScopedFile{share_fd(f.fd), std::move(*resolved), static_cast<std::uint64_t>(f.st.st_size)};
}

asio::awaitable<std::expected<Response, ScopeRefusal>> send_file_in_scope(const Request& req,
                                                                         const std::filesystem::path& path,
                                                                         const PathScope& scope) {
  using Out = std::expected<Response, ScopeRefusal>;
  if (req.method != bhttp::verb::get && req.method != bhttp::verb::head) co_return Out(method_refusal());
  struct Opened {
    OpenedFile file;
    std::optional<ScopeRefusal> refusal;
    std::string resolved;
  };
  const std::string p = path.string();
  // Resolving, the scope check and opening run in one blocking step, so `scope` is called from
  // within run_blocking and must tolerate that.
  auto open_file = [&p, &scope] {
    Opened o;
    auto resolved = resolve_in_scope(p, scope);
    if (!resolved) {
      o.refusal = std::move(resolved.error());
      return o;
    }
    o.resolved = resolved->string();
    o.file = open_for_sending(o.resolved, true);
    // Gone, replaced by a link or by something that is no plain file since it was resolved.
    if (o.file.fd < 0 && o.file.err != EACCES && o.file.err != EPERM) o.refusal = ScopeRefusal{false, {}};
    return o;
  };
  Opened o = co_await run_blocking(open_file);
  // A refusal is set only when no descriptor is open, so returning here leaves nothing to close. A
  // permission error sets none and goes on to send_opened, which answers it with 404.
  if (o.refusal) co_return Out(std::unexpect, std::move(*o.refusal));
  // Passes the requested path, not the resolved one, so the media type follows the name the client
  // asked for: a link "a.jpg" to a file "data" is sent as image/jpeg.
  Response res = co_await send_opened(req, path, o.file);
  co_return Out(std::move(res));
}

namespace {

// Takes over the descriptor in `f`. HEAD is not told apart from GET here: both get the same
// headers and file content.
asio::awaitable<Response> send_opened(const Request& req, const std::filesystem::path& path, OpenedFile f) {
  if (f.fd < 0) {
    // A folder, or anything but a plain file, is no file to send: not found.
    bool missing = f.err == ENOENT || f.err == EACCES || f.err == EPERM || f.err == ENOTDIR || f.err == EISDIR ||
                   f.err == ELOOP || f.err == ENAMETOOLONG;
    co_return empty_response(missing ? bhttp::status::not_found : bhttp::status::internal_server_error);
  }
  // Handed over before any further return, so the early answers below need no close of their own.
  auto fd = share_fd(f.fd);
  const std::uint64_t size = static_cast<std::uint64_t>(f.st.st_size);
  // Whole seconds, since HTTP dates carry no fraction: a file changed at 10.7 s compares equal to
  // a header saying 10 s. A time of exactly zero counts as unknown and sends no Last-Modified.
  std::optional<std::chrono::sys_seconds> modified;
  if (f.st.st_mtim.tv_sec > 0 || f.st.st_mtim.tv_nsec > 0)
    modified = std::chrono::sys_seconds(std::chrono::seconds(f.st.st_mtim.tv_sec));

  // Checked before If-Modified-Since, so a failed precondition wins when both are sent. A date
  // that does not parse is ignored, but with a valid one an unknown modification time fails the
  // condition.
  if (auto v = req.header("If-Unmodified-Since")) {
    if (auto since = parse_http_date(*v); since && (!modified || *modified > *since))
      co_return empty_response(bhttp::status::precondition_failed);
  }
  if (auto v = req.header("If-Modified-Since")) {
    if (auto since = parse_http_date(*v); since && modified && *modified <= *since)
      co_return empty_response(bhttp::status::not_modified);
  }

  Response res;
  res.headers.set(bhttp::field::content_type, media_type_for(path));
  res.headers.set(bhttp::field::accept_ranges, "bytes");
  if (modified) res.headers.set(bhttp::field::last_modified, format_http_date(*modified));

  RangeAnswer range;
  if (auto v = req.header("Range")) range = evaluate_range(*v, size);
  switch (range.outcome) {
    case RangeOutcome::unsatisfiable:
    case RangeOutcome::multiple: {
      // A new response rather than `res`, so the headers of the file itself do not go out with the
      // error. Content-Range still tells the client the current size.
      Response r = range.outcome == RangeOutcome::multiple
                       ? text_response(bhttp::status::range_not_satisfiable, "text/plain; charset=utf-8",
                                       "Cannot serve multipart range requests")
                       : empty_response(bhttp::status::range_not_satisfiable);
      r.headers.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
      co_return r;
    }
    case RangeOutcome::one: {
      res.status = bhttp::status::partial_content;
      // Both ends are inclusive, hence the + 1: 0 to 499 is 500 bytes. For an empty file both ends
      // are 0 and the formula would give 1, so that case is handled apart.
      std::uint64_t length = size == 0 ? 0 : range.range.last - range.range.first + 1;
      res.headers.set(bhttp::field::content_range,
                      fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, size));
      res.file = FileContent{fd, range.range.first, length};
      co_return res;
    }
    case RangeOutcome::absent:
      res.file = FileContent{fd, 0, size};
      co_return res;
  }
  co_return res;
}

}  // namespace

}  // namespace tovimar::http
