/*
 * Turns library paths into keyed tokens and back, answers requests for the files behind them, and
 * cuts stretches out of videos with ffmpeg. A token depends on just the secret and the path, but
 * it leads back to a path only while its entry is in the capped map of FileTokens. Answers with a
 * file get their headers here after the sender has checked the scope, and download names pass
 * through one escaping routine. Clip names, ffmpeg arguments and the cut itself work from the same
 * start and end in seconds. FileTokens and ClipSpace each guard their own state with their own
 * mutex.
 */
#include "share/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/error.hpp"
#include "net/file_sender.hpp"
#include "share/auth.hpp"
#include "share/config.hpp"
#include "util/text.hpp"

// g++ 12 misreads the coroutine frame's sized delete as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovimar::share {

namespace {

// 18 bytes; changing it changes every link handed out.
constexpr std::string_view file_label = "tovimar-share-file";
static_assert(file_label.size() == 18);

// Scalar values of a text whose invalid sequences were already replaced.
template <class F>
void for_each_char(std::string_view s, F f) {
  // The lead byte alone decides the length, and continuation bytes are not looked at: "é" is C3
  // A9, 0xC3 >> 5 is 6, so it makes one call with length 2. A character outside ASCII reaches the
  // callback as '\0', so callers must test the length as well as the character.
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    f(b < 0x80 ? static_cast<char>(b) : '\0', len);
    i += len;
  }
}

std::string lower_ascii(std::string s) {
  return ascii_lowercase(s);
}

}  // namespace

std::string file_token(std::string_view secret, std::string_view path) {
  std::string msg(file_label);
  // The zero byte is part of the hashed message, so it has to be pushed explicitly; leaving it out
  // would change every token.
  msg.push_back('\0');
  msg.append(path);
  // The digest is shortened as raw bytes before the hex step, so 12 bytes become 24 digits.
  return hex_lower(hmac_sha256(secret, msg).substr(0, 12));
}

// Entering a path again yields the same token and makes its entry the newest, so files that keep
// turning up in searches outlast the others. The token is computed before the lock is taken
// because it needs nothing but the arguments.
std::string FileTokens::enter(std::string_view secret, const std::string& path) {
  if (path.empty()) return {};
  std::string token = file_token(secret, path);
  std::lock_guard l(mutex_);
  if (auto it = map_.find(token); it != map_.end()) {
    // Splicing moves the list node without invalidating the iterator kept in the map, so the map
    // entry needs no update for its new place.
    order_.splice(order_.end(), order_, it->second.second);
    it->second.first = path;
    return token;
  }
  // Room is made before the new entry goes in: with a cap of 3 and A, B, C held, entering D drops
  // A. The test for an empty list ends the loop when the cap is 0, in which case the newest entry
  // is still kept.
  while (map_.size() >= cap_ && !order_.empty()) {
    // The map entry goes first because its key is read from the list node that the next line
    // destroys.
    map_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(token);
  // The stored iterator must point at this token's own node, so the push to the back has to come
  // before it.
  map_.emplace(token, std::make_pair(path, std::prev(order_.end())));
  return token;
}

// Looking a token up does not refresh its age; entering it does. The path is copied while the lock
// is held, so the answer stays valid if the entry is evicted right after.
std::optional<std::string> FileTokens::lookup(std::string_view token) const {
  std::lock_guard l(mutex_);
  auto it = map_.find(std::string(token));
  if (it == map_.end()) return std::nullopt;
  return it->second.first;
}

std::size_t FileTokens::size() const {
  std::lock_guard l(mutex_);
  return map_.size();
}

http::Response share_json_error(unsigned status, std::string_view code, std::string_view message) {
  // Two members in this order, whatever the JSON library's key order.
  auto str = [](std::string_view s) {
    // Dumping a JSON string adds the quotes and escapes. The replace handler turns invalid UTF-8
    // into U+FFFD, where the default handler would throw while an error is being reported.
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return http::text_response(static_cast<http::bhttp::status>(status), "application/json",
                             fmt::format("{{\"code\":{},\"error\":{}}}", str(code), str(message)));
}

// Builds the name twice: an ASCII fallback for clients that ignore the extended form, and a
// percent-encoded UTF-8 form that keeps every byte. "é 1.mp4" gives "_ 1.mp4" and
// "%C3%A9%201.mp4".
std::string content_disposition(std::string_view name) {
  std::string plain;
  for_each_char(name, [&](char ascii, std::size_t len) {
    // A quote or backslash would end or escape the quoted string, so each becomes an underscore.
    // Control characters, line breaks included, fall through to the last branch and cannot split
    // the header.
    if (len == 1 && ascii == ' ') plain.push_back(' ');
    else if (len == 1 && (ascii == '"' || ascii == '\\')) plain.push_back('_');
    else if (len == 1 && ascii >= '!' && ascii <= '~') plain.push_back(ascii);
    else plain.push_back('_');
  });
  std::string encoded;
  for (char ch : name) {
    // Where char is signed, a byte above 0x7F would format as a negative number; the unsigned copy
    // gives its two hex digits.
    auto b = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch)) encoded.push_back(ch);
    else if (ch == '-' || ch == '.' || ch == '_' || ch == '~') encoded.push_back(ch);
    else encoded += fmt::format("%{:02X}", b);
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, encoded);
}

// The request and the cache policy are held by reference across the suspension, so both must
// outlive the coroutine. The path, the download name and the scope are its own.
boost::asio::awaitable<http::Response> serve_share_file(const http::Request& req, fs::path path,
                                                        std::optional<std::string> download_name,
                                                        std::string_view cache_control, http::PathScope scope) {
  auto sent = co_await http::send_file_in_scope(req, path, scope);
  // Outside the shared folders is the same as gone: nothing tells a guest what lies there.
  if (!sent) co_return share_json_error(404, "not_found", "The file is no longer on the host.");
  http::Response res = std::move(*sent);
  if (download_name) res.headers.set(http::bhttp::field::content_disposition, content_disposition(*download_name));
  // The cache policy is set on whatever answer the sender produced, while the 404 above leaves
  // without it.
  res.headers.set(http::bhttp::field::cache_control, cache_control);
  // Tells browsers to keep to the declared type instead of guessing one from the content.
  res.headers.set("X-Content-Type-Options", "nosniff");
  co_return res;
}

std::shared_ptr<void> ClipSpace::reserve(std::uint64_t bytes) {
  {
    // The lock ends with this block, before the handle is built: if building it failed, shared_ptr
    // would run the deleter at once, and that takes the same mutex.
    std::lock_guard l(mutex_);
    // Written as a subtraction so the sum cannot overflow; the test before it makes sure cap_ -
    // bytes does not wrap. With a cap of 4 GiB and 3 held, 1 more is granted (3 > 3 is false) and
    // 2 are refused (3 > 2). One oversized clip may push held_ above the cap, and then further
    // requests are refused until it is released.
    if (held_ > 0 && (bytes > cap_ || held_ > cap_ - bytes)) return nullptr;
    held_ += bytes;
  }
  // The pointer serves as a non-null handle; the deleter ignores it and gives the bytes back when
  // the last copy goes. Capturing self keeps this object alive for as long as a handle exists.
  // shared_from_this needs the object to be owned by a shared_ptr already.
  return std::shared_ptr<void>(this, [self = shared_from_this(), bytes](void*) {
    std::lock_guard l(self->mutex_);
    self->held_ -= bytes;
  });
}

std::uint64_t ClipSpace::held() const {
  std::lock_guard l(mutex_);
  return held_;
}

std::string whole_file_name(const fs::path& path) {
  // File names on disk need not be valid UTF-8, so they are repaired before use as text. A path
  // ending in a slash has an empty file name and gets the fallback.
  std::string name = lossy_utf8(path.filename().string());
  return name.empty() ? "file" : name;
}

std::string clip_time_label(double seconds) {
  // The comparison is false for NaN too, so NaN and negative values both become 0.
  double x = seconds > 0 ? seconds : 0;
  // Rounding comes before the split into minutes and seconds, so 59.6 gives "1m00s" and not
  // "0m60s". Minutes are not carried into hours: 3725 gives "62m05s".
  auto n = static_cast<std::uint64_t>(std::round(x));
  return fmt::format("{}m{:02}s", n / 60, n % 60);
}

std::string clip_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // The extension comes with its dot, which is dropped here: ".MP4" becomes "mp4" and is kept,
  // while ".avi" becomes "avi" and ends as "mkv". A lone dot leaves an empty text, which also ends
  // as "mkv".
  if (!ext.empty()) ext = lower_ascii(ext.substr(1));
  static constexpr std::string_view kept[] = {"mp4", "mov", "m4v", "mkv", "webm"};
  for (auto k : kept)
    if (ext == k) return ext;
  return "mkv";
}

// For "beach.MOV" from 5 to 75.4 seconds the name is "beach_0m05s-1m15s.mov".
std::string clip_file_name(const fs::path& path, double start, double end) {
  std::string stem = lossy_utf8(path.stem().string());
  if (stem.empty()) stem = "clip";
  return fmt::format("{}_{}-{}.{}", stem, clip_time_label(start), clip_time_label(end), clip_extension(path));
}

void prune_share_tmp(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist or cannot be opened ends the call quietly.
  if (ec) return;
  for (const auto& entry : it) {
    struct stat st {};
    // lstat looks at a symbolic link itself and not at its target, so a link is judged by its own
    // age. An entry that has vanished since the listing is skipped.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future, as after the clock was set back, keeps the entry.
    if (written > now) continue;
    // The comparison is strict: an entry exactly 3600 seconds old stays.
    if (now - written > share_tmp_retention) {
      std::error_code rm;
      // Directories are left alone whatever their age. A failed removal is ignored, so the entry
      // is tried again on the next call.
      if (!S_ISDIR(st.st_mode)) fs::remove(entry.path(), rm);
    }
  }
}

std::vector<std::string> cut_arguments(const fs::path& source, const fs::path& output, double start, double end) {
  // With -ss ahead of -i ffmpeg seeks in the source instead of reading up to the start, and -t is
  // a length, not an end time: 12.5 to 20 gives "12.500" and "7.500". An end at or before the
  // start still asks for 0.100 seconds. The question mark in "0:a?" makes sound optional, while a
  // source without video fails. Since streams are copied and not encoded, the picture can begin
  // only at a keyframe, so the cut may start earlier than asked. -y overwrites an existing output
  // without prompting.
  return {"-hide_banner", "-loglevel", "error", "-y",   "-ss", fmt::format("{:.3f}", std::max(start, 0.0)),
          "-i",           source.string(),   "-t",  fmt::format("{:.3f}", std::max(end - start, 0.1)),
          "-map",         "0:v:0",           "-map", "0:a?", "-c", "copy",
          "-avoid_negative_ts", "make_zero", output.string()};
}

// The arguments are taken by value so that they live in the coroutine's frame while ffmpeg runs.
boost::asio::awaitable<Status> cut_segment(ProcessCommand ffmpeg, fs::path source, fs::path output, double start,
                                           double end, CutOptions options) {
  // The cut's arguments go after those the command already carries.
  for (auto& a : cut_arguments(source, output, start, end)) ffmpeg.args.push_back(std::move(a));
  ProcessOptions po;
  po.timeout = options.timeout;
  po.cancel = options.cancel;
  auto out = co_await run_process_async(std::move(ffmpeg), std::move(po));
  // No result at all means the process could not be run, which is different from ffmpeg ending
  // with an error.
  if (!out) co_return fail(out.error());
  std::error_code ec;
  // A successful exit does not count unless the output is there as well.
  if (out->success() && fs::exists(output, ec)) co_return Status{};
  if (out->timed_out || out->cancelled) {
    // A stopped run can leave a partial clip behind. The removal's own error is ignored, and the
    // answer tells of the timeout or cancellation instead.
    fs::remove(output, ec);
    co_return fail(out->status_text());
  }
  std::string err(trim_unicode(lossy_utf8(out->stderr_text)));
  // ffmpeg can fail without printing anything; the process status then stands in, so the message
  // is not empty.
  co_return fail(err.empty() ? out->status_text() : err);
}

}  // namespace tovimar::share
