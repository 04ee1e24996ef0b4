/*
 * Makes a playable copy of a source video with ffmpeg, or hands back the cached one if it still
 * probes as media. The work runs on the caller's thread; the mutex-guarded map of running entries
 * connects it to cancellation and to a newer request for the same source. Each conversion carries
 * a number, and only one whose number is still in the map after ffmpeg ends may publish its
 * result. Output goes to a numbered work file and is renamed into place at the end.
 */
#include "editing/proxy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "library/file_version.hpp"
#include "media/tools.hpp"
#include "util/start_failure.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr std::string_view log_target = "tovimar_lib::editing::proxy";

nlohmann::json progress_payload(const std::string& source, std::optional<unsigned> pct) {
  nlohmann::json p = nlohmann::json::object();
  p["path"] = source;
  p["pct"] = pct ? nlohmann::json(*pct) : nlohmann::json(nullptr);
  return p;
}

// The error is dropped because callers are already returning another result or about to convert
// again.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool is_regular_file(const std::string& source) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(source), ec) && !ec;
}

}  // namespace

std::optional<unsigned> proxy_progress_pct(std::string_view line, double duration) {
  constexpr std::string_view prefix = "out_time_us=";
  if (line.size() < 12 || !line.starts_with(prefix)) return std::nullopt;
  std::string_view value_text = line.substr(prefix.size());
  while (!value_text.empty() && is_ascii_space(value_text.front())) value_text.remove_prefix(1);
  while (!value_text.empty() && is_ascii_space(value_text.back())) value_text.remove_suffix(1);
  auto parsed = parse_decimal(value_text);
  if (!parsed) return std::nullopt;
  double value = *parsed;
  // Microseconds to seconds to percent: 30,000,000 with a duration of 60 gives 50. The cap of 99
  // leaves 100 to be sent once the proxy is in place.
  double x = value / 1'000'000.0 / duration * 100.0;
  // Zero time over a zero duration is NaN, which clamp would pass on to an undefined cast to
  // unsigned. An infinite value needs no such case, as it clamps to 99.
  if (std::isnan(x)) return 0u;
  return static_cast<unsigned>(std::clamp(x, 0.0, 99.0));
}

std::vector<std::string> proxy_ffmpeg_args(const fs::path& source, const fs::path& work_file) {
  // -progress pipe:1 puts the lines that proxy_progress_pct() reads on stdout. scale=-2:720
  // derives an even width from the aspect ratio, so 1920x1080 becomes 1280x720. -y allows writing
  // over a leftover work file, whose number can recur because counting restarts with each object.
  std::vector<std::string> args{"-nostdin", "-v",  "error",           "-nostats", "-progress", "pipe:1", "-y",
                                "-i",       tool_path(source), "-vf", "scale=-2:720"};
  for (auto& a : video_encoder_args(false)) args.push_back(std::move(a));
  for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}) args.emplace_back(a);
  args.push_back(tool_path(work_file));
  return args;
}

Result<fs::path> ProxyConversions::convert(const std::string& source, const Result<fs::path>& cache_dir,
                                           const ProxyProgress& progress) {
  if (!is_regular_file(source)) return fail("File not found");
  if (!cache_dir) return fail(cache_dir.error());
  fs::path folder = *cache_dir / "previews";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  folder = fs::absolute(folder, ec);

  std::string key = file_version_hash(source);
  fs::path proxy = folder / (key + ".mp4");
  // symlink_status also finds a dangling link, which then fails the probe and is removed like an
  // unreadable proxy.
  if (fs::exists(fs::symlink_status(proxy, ec))) {
    if (probe_media(proxy)) return proxy;
    remove_quietly(proxy);
  }

  // A replaced conversion and its successor can share the key, so the number keeps their work
  // files apart. The name still ends in .mp4 because ffmpeg picks the container from it.
  std::uint64_t number = next_number_.fetch_add(1);
  fs::path work = folder / fmt::format("{}.{}.part.mp4", key, number);
  auto token = std::make_shared<CancelToken>();
  {
    // Cancelling the old entry and taking its place happen under one lock, so the older conversion
    // finds a foreign number in release() and gives up.
    std::lock_guard lock(mutex_);
    auto [it, inserted] = running_.try_emplace(source, Entry{number, token});
    if (!inserted) {
      it->second.token->cancel();
      it->second = Entry{number, token};
    }
  }

  std::optional<double> duration;
  if (auto probe = probe_media(fs::path(source))) duration = probe->duration;
  if (progress) progress(progress_payload(source, duration ? std::optional<unsigned>(0u) : std::nullopt));

  // Only a rise is reported, which also drops repeated values; 0 has already been sent above.
  unsigned last_pct = 0;
  ProcessOptions options;
  options.cancel = token;
  options.keep_stdout = false;
  options.keep_stderr = false;
  options.on_stdout_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!duration) return true;
    auto pct = proxy_progress_pct(line, *duration);
    if (pct && *pct > last_pct) {
      last_pct = *pct;
      if (progress) progress(progress_payload(source, *pct));
    }
    return true;
  };
  auto command = helper_command("ffmpeg");
  command.args = proxy_ffmpeg_args(fs::path(source), work);
  auto run = run_process(command, options);
  // Done before the outcome is examined, so no path below leaves an entry behind. From here on a
  // cancel no longer reaches this conversion.
  bool ours = release(source, number);
  if (!run) {
    remove_quietly(work);
    if (!ours) return fail("cancelled");
    return fail(fmt::format("Failed to start ffmpeg: {}", start_failure_reason(run.error())));
  }
  // `ours` also catches a cancel that came after ffmpeg finished but before release(), when the
  // run itself looks successful.
  if (!ours || run->cancelled) {
    remove_quietly(work);
    return fail("cancelled");
  }
  if (!run->success() || !fs::exists(work, ec)) {
    log_warn(log_target, "proxy conversion of {} failed: {}", source, run->status_text());
    remove_quietly(work);
    return fail("Couldn't convert this video for playback");
  }
  // Work file and proxy share a folder, so the rename needs no copy and replaces any proxy
  // finished meanwhile under the same key.
  fs::rename(work, proxy, ec);
  if (ec) {
    remove_quietly(work);
    return fail(ec.message());
  }
  if (progress) progress(progress_payload(source, 100u));
  return proxy;
}

bool ProxyConversions::release(const std::string& source, std::uint64_t number) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(source);
  // The number matters as well as the path: if conversion 7 was replaced by 8, 7 must not erase
  // the entry of 8.
  if (it == running_.end() || it->second.number != number) return false;
  running_.erase(it);
  return true;
}

void ProxyConversions::cancel(const std::string& source) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(source);
  if (it == running_.end()) return;
  // Signals the token and drops the entry without waiting, so running() turns false while ffmpeg
  // may still be ending; convert() cleans up its own work file.
  it->second.token->cancel();
  running_.erase(it);
}

bool ProxyConversions::running(const std::string& source) const {
  std::lock_guard lock(mutex_);
  return running_.contains(source);
}

}  // namespace tovimar
