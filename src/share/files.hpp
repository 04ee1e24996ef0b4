#pragma once
// Files reached through the sharing server: file tokens handed out by searches,
// the file answer with the route's cache policy and download name, and clips
// cut out of videos by stream copy into the work folder `share-tmp`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "net/file_sender.hpp"
#include "net/message.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace tovimar::share {

namespace fs = std::filesystem;

// 24 lowercase hexadecimal digits: the first 12 bytes of an HMAC, keyed by the
// secret, over a fixed file label, 0x00 and the path's bytes.
std::string file_token(std::string_view secret, std::string_view path);

// Token -> path for one server instance. At its cap the oldest entries go first.
class FileTokens {
 public:
  explicit FileTokens(std::size_t cap = 50000) : cap_(cap) {}
  // Enters the path's token and answers it; the empty text for an empty path.
  std::string enter(std::string_view secret, const std::string& path);
  std::optional<std::string> lookup(std::string_view token) const;
  std::size_t size() const;

 private:
  std::size_t cap_;
  mutable std::mutex mutex_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, std::pair<std::string, std::list<std::string>::iterator>> map_;
};

// The sharing server's error form: {"code":...,"error":...}.
http::Response share_json_error(unsigned status, std::string_view code, std::string_view message);

// "attachment; filename=\"...\"; filename*=UTF-8''..." for a download name.
std::string content_disposition(std::string_view name);

// Serves one file (ranges, validators, type by extension), adding the download
// name and the cache policy. Only a plain file whose resolved path the scope
// admits at this moment is sent; anything else answers 404 not_found, as a
// missing file does.
boost::asio::awaitable<http::Response> serve_share_file(const http::Request& req, fs::path path,
                                                        std::optional<std::string> download_name,
                                                        std::string_view cache_control, http::PathScope scope);

// Download names.
std::string whole_file_name(const fs::path& path);
std::string clip_time_label(double seconds);
std::string clip_extension(const fs::path& path);
std::string clip_file_name(const fs::path& path, double start, double end);

// Disk taken by cut clips: a cut holds its source's size (no stream copy of a
// stretch is larger) from its start until the clip's answer has been sent. The
// clip's file itself goes as soon as its answer holds it open, or when the cut
// fails. One per server, across its restarts; made with make_shared.
class ClipSpace : public std::enable_shared_from_this<ClipSpace> {
 public:
  static constexpr std::uint64_t default_cap = std::uint64_t{4} << 30;
  explicit ClipSpace(std::uint64_t cap = default_cap) : cap_(cap) {}
  // Holds `bytes` until the answer drops its last copy; nothing when the cap would
  // be passed, unless nothing is held (a clip of any size can be cut on its own).
  std::shared_ptr<void> reserve(std::uint64_t bytes);
  std::uint64_t held() const;

 private:
  std::uint64_t cap_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
};

// Left over from a cut that never ended (the program was killed during it).
inline constexpr std::chrono::seconds share_tmp_retention{3600};

// Deletes the entries of the work folder written more than the retention ago.
void prune_share_tmp(const fs::path& dir, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The ffmpeg arguments of a cut (after the program).
std::vector<std::string> cut_arguments(const fs::path& source, const fs::path& output, double start, double end);

struct CutOptions {
  std::chrono::milliseconds timeout{std::chrono::minutes(15)};
  std::shared_ptr<CancelToken> cancel;
};

// Runs ffmpeg to its end; the error text is its trimmed standard error or why it did not start.
boost::asio::awaitable<Status> cut_segment(ProcessCommand ffmpeg, fs::path source, fs::path output, double start,
                                           double end, CutOptions options);

}  // namespace tovimar::share
