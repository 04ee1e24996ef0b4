/*
 * Checks export requests and carries them out, either as a background video render or as a
 * timeline file written before the answer. Both routes pass through check_export, which resolves
 * the clips, tests them and settles the output path. The render route then registers a job, spawns
 * export_task and answers at once with the job's id, while the other route answers with the
 * written path. Disk work goes through run_blocking, and the coroutine that waits for it owns the
 * data the work refers to.
 */
#include "api/routes/export.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "api/error.hpp"
#include "api/timeline_source.hpp"
#include "editing/nle.hpp"
#include "editing/output_guard.hpp"
#include "editing/render.hpp"
#include "embedder/unicode_text.hpp"
#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"
#include "util/json_records.hpp"

namespace tovimar {

// Takes its arguments by value because it runs on after the request that started it has been
// answered; the coroutine frame then owns them to the end.
boost::asio::awaitable<void> export_task(JobEvents events, std::string job_id, ExportRequest req) {
  std::string render_id = next_render_id();
  // Listens before the render starts, so early progress is not missed. The render id is made first
  // because the listener and the render context must carry the same one.
  auto listener = events.listen("export-progress", export_progress_listener(events, job_id, render_id));
  RenderContext ctx{cache_dir(), [&events](const json& payload) { events.emit("export-progress", payload); }, render_id};
  // Borrows `req` and `ctx` from the coroutine frame, which stays alive while the coroutine is
  // suspended on the work.
  auto work = [&req, &ctx] { return compose_export(req, ctx); };
  auto outcome = co_await run_blocking(work);
  // Stops listening before the status line is reset; a listener still in place could write
  // progress over "Idle".
  events.unlisten(listener);
  events.tray_status("Idle");
  if (outcome) {
    json result = {{"path", outcome->out}};
    if (outcome->warning) result["warning"] = *outcome->warning;
    events.jobs->finish(job_id, std::move(result));
  } else {
    events.jobs->finish(job_id, std::unexpected(outcome.error()));
  }
  // Finished first: a client woken by the event finds the job's outcome.
  events.emit("export-finished", json(nullptr));
}

}  // namespace tovimar

namespace tovimar::api {

namespace {

using http::bhttp::verb;
using Answer = asio::awaitable<http::Response>;

ApiError not_found(std::string message) { return ApiError{std::move(message), std::nullopt, "not_found", 404}; }

// A path with a NUL inside is refused first, because stat would see only the part before it. stat
// follows links, so a link to a regular file passes and a folder does not.
bool is_plain_file(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a new file can be made in `folder`: writable for this user, and no
// kernel file system (/proc, /sys) that takes no files of its own.
bool folder_takes_files(const fs::path& folder) {
  struct statfs fsinfo {};
  // A failed statfs decides nothing by itself; the access check below then gives the answer.
  if (::statfs(folder.c_str(), &fsinfo) == 0) {
    const auto type = static_cast<unsigned long>(fsinfo.f_type);
    if (type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC || type == CGROUP_SUPER_MAGIC || type == CGROUP2_SUPER_MAGIC)
      return false;
  }
  return ::access(folder.c_str(), W_OK) == 0;
}

// Letters and digits of any script, space, '-' and '_' stay; every other character becomes '_'.
std::string file_name_of_title(std::string_view title) {
  // Works by code point, so a multi-byte letter is copied whole: "Rome/Day 1" becomes "Rome_Day
  // 1". Replacing '/' also keeps a title from adding folder levels to the path.
  std::string out;
  for (std::size_t i = 0; i < title.size();) {
    std::size_t at = i;
    // A byte that is not UTF-8 reads as U+FFFD, a symbol, and so becomes '_'.
    const auto c = static_cast<UChar32>(next_code_point(title, i));
    const auto type = u_charType(c);
    const bool keep = c == ' ' || c == '-' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                      type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (keep) out.append(title.substr(at, i - at));
    else out += '_';
  }
  // Only outer spaces are trimmed. An empty or all-space title gives an empty string.
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// The extension of the last component: after its last '.', none when that dot is the component's first character.
std::optional<std::string_view> extension_of(std::string_view path) {
  // Looks at the last component alone, so the dot in "/a/b.c/clip" does not count. ".mp4" has no
  // extension, while "clip." has an empty one, which check_out_path refuses as a mismatch.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Folds only A to Z, independent of the locale, so "MP4" matches "mp4" and bytes outside ASCII
// must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The checks both export routes make before anything is written: the
// timeline, its clips and the output path with the route's extension.
struct CheckedExport {
  ResolvedTimeline timeline;
  std::string out;
};

// The order decides which error a request with several faults gets: a missing project or an empty
// timeline is reported before a bad format. A path made here passes the same check as one given by
// the caller. Touches the disk, so call it through run_blocking.
std::expected<CheckedExport, ApiError> check_export(const ExportBody& body, std::string_view ext,
                                                    const std::optional<std::string>& format_error) {
  CheckedExport c;
  c.timeline = TRY(resolve_timeline(body));
  if (c.timeline.clips.empty()) return std::unexpected(api_bad_request("The timeline is empty."));
  if (auto clips = check_timeline_clips(c.timeline.clips); !clips) return std::unexpected(clips.error());
  if (format_error) return std::unexpected(api_bad_request(*format_error));
  if (body.out_path) c.out = *body.out_path;
  else c.out = TRY(default_export_path(c.timeline.title, ext));
  if (auto refused = check_out_path(c.out, ext, c.timeline.clips, body.overwrite); !refused)
    return std::unexpected(api_bad_request(refused.error()));
  return c;
}

Answer export_mp4(std::shared_ptr<const ApiServices> services, http::Request& req) {
  auto reading = read_json_body(req, read_export_body);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto check = [&body] { return check_export(*body, "mp4", std::nullopt); };
  auto checked = co_await run_blocking(check);
  if (!checked) co_return api_error_into_response(checked.error());

  json request = json::object();
  request["clips"] = export_clips_json(checked->timeline.clips);
  request["out"] = checked->out;
  request["aspect"] = checked->timeline.aspect;
  request["resolution"] = 1080;
  request["burnSubtitles"] = false;
  // Reading the request back from JSON turns a value the reader refuses into a 400 before any job
  // exists.
  auto export_request = read_json<ExportRequest>(request);
  if (!export_request) co_return api_error_into_response(api_bad_request(export_request.error()));

  // Created only once the checks have passed, so a refused request leaves no running job to block
  // the next export. On failure the error holds the running job's id, which goes into the 409.
  auto job = services->events.jobs->create("export");
  if (!job) co_return api_error_into_response(job_busy_error(job.error()));
  // The closure holds its own copies of the events and the job id and takes over the request,
  // since `services` and `checked` belong to this coroutine and may be gone before the render
  // ends.
  services->spawn("export_task", [events = services->events, job_id = *job, r = std::move(*export_request)]() {
    return export_task(events, job_id, r);
  });
  json answer = json::object();
  answer["job_id"] = *job;
  answer["out_path"] = checked->out;
  co_return json_response(answer);
}

Answer export_nle(http::Request& req) {
  auto reading = read_json_body(req, read_export_body);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  std::string format = body->format.value_or("fcpxml");
  for (char& ch : format)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::optional<std::string> format_error;
  // "xml" is another name for FCPXML: it keeps this extension, so its out_path must end in .fcpxml
  // too. `ext`, not `format`, is what the writer is given.
  std::string ext = "fcpxml";
  if (format == "edl") ext = "edl";
  else if (format != "fcpxml" && format != "xml") format_error = "format must be fcpxml, xml or edl";

  // Checking and writing run as one blocking step. A bad format travels in as `format_error`, so
  // that check_export can report it in its turn.
  auto write = [&]() -> std::expected<std::string, ApiError> {
    auto checked = TRY(check_export(*body, ext, format_error));
    json request = json::object();
    request["clips"] = export_clips_json(checked.timeline.clips);
    request["out"] = checked.out;
    request["format"] = ext;
    request["aspect"] = checked.timeline.aspect;
    request["resolution"] = 1080;
    request["title"] = checked.timeline.title;
    auto nle = read_json<NleRequest>(request);
    if (!nle) return std::unexpected(api_bad_request(nle.error()));
    auto written = write_nle(*nle);
    if (!written) return std::unexpected(map_internal_error(written.error()));
    return *written;
  };
  auto written = co_await run_blocking(write);
  if (!written) co_return api_error_into_response(written.error());
  json answer = json::object();
  answer["path"] = *written;
  co_return json_response(answer);
}

}  // namespace

std::expected<ResolvedTimeline, ApiError> resolve_timeline(const ExportBody& body) {
  ResolvedTimeline t;
  if (body.project_id) {
    auto project = load_project_by_id(*body.project_id);
    if (!project) return std::unexpected(not_found(fmt::format("No project with id {}", *body.project_id)));
    // The request's aspect wins over the project's own. A stored aspect that is not a string is
    // ignored, and check_aspect is then given no value.
    std::optional<std::string> aspect = body.aspect;
    if (!aspect && project->data.is_object()) {
      auto it = project->data.find("aspect");
      if (it != project->data.end() && it->is_string()) aspect = it->get<std::string>();
    }
    t.clips = project_clips(*project);
    t.aspect = TRY(check_aspect(aspect));
    t.title = project->name;
    return t;
  }
  if (body.draft) {
    t.clips = draft_to_timeline(body.draft->scenes);
    t.aspect = TRY(check_aspect(body.aspect ? body.aspect : std::optional<std::string>(body.draft->aspect)));
    t.title = "Tovimar Cut";
    return t;
  }
  return std::unexpected(api_bad_request("Pass project_id or draft."));
}

// An empty list passes, which is why check_export tests for emptiness by itself.
std::expected<void, ApiError> check_timeline_clips(const std::vector<TimelineClip>& clips) {
  for (const auto& clip : clips) {
    if (!clip.path.starts_with('/') || !is_plain_file(clip.path))
      return std::unexpected(api_bad_request(fmt::format("Clip is not an existing file (got {}).", clip.path)));
  }
  return {};
}

std::expected<std::string, ApiError> default_export_path(std::string_view title, std::string_view ext) {
  const fs::path folder = videos_dir() / "Tovimar";
  std::error_code ec;
  // A folder that is already there is no error, so this can run for each export.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(map_internal_error(fmt::format("{} (os error {})", ec.message(), ec.value())));
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0. With the title "Rome/Day 1", 1700000000 seconds and
  // "mp4", the file is "Rome_Day 1 1700000000.mp4".
  long long seconds = std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
  return (folder / fmt::format("{} {}.{}", file_name_of_title(title), seconds, ext)).string();
}

Status check_out_path(std::string_view out, std::string_view ext, const std::vector<TimelineClip>& clips,
                      bool overwrite) {
  if (out.empty() || out.front() != '/') return fail(fmt::format("out_path must be an absolute path (got {}).", out));
  auto given_ext = extension_of(out);
  if (!given_ext || !valid_utf8(*given_ext) || !ascii_iequal(*given_ext, ext))
    return fail(fmt::format("out_path must end in .{}", ext));
  const std::string text(out);
  // Must come before the file system calls, which take C strings and would test only the part
  // before the NUL.
  if (text.find('\0') != std::string::npos) return fail(fmt::format("out_path must be an absolute path (got {}).", out));
  const fs::path path(text);
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec))
    return fail(fmt::format("The folder of out_path does not exist (got {}).", out));
  if (!folder_takes_files(path.parent_path()))
    return fail(fmt::format("The folder of out_path cannot be written to (got {}).", out));
  std::vector<fs::path> inputs;
  for (const auto& clip : clips) inputs.emplace_back(clip.path);
  // Runs before the test for an existing file and whatever `overwrite` says, so that flag cannot
  // lift a refusal made here.
  TRY_STATUS(check_output_file(path, inputs));
  if (!overwrite && fs::exists(path, ec))
    return fail(fmt::format("{} already exists. Pick another name or pass overwrite: true.", out));
  return {};
}

json export_clips_json(const std::vector<TimelineClip>& clips) {
  json out = json::array();
  for (const auto& c : clips) {
    json o = json::object();
    o["path"] = c.path;
    // JSON has no form for infinity or NaN, so such a time is written as null.
    o["start"] = finite_or_null(c.start);
    o["end"] = finite_or_null(c.end);
    out.push_back(std::move(o));
  }
  return out;
}

void add_export_routes(http::Router& router, std::shared_ptr<const ApiServices> services) {
  router.add(verb::post, "/v1/export/mp4",
             [services](http::Request& req) -> Answer { return export_mp4(services, req); });
  // Needs no services: the file is written within the request, with no job or progress events.
  router.add(verb::post, "/v1/export/nle", export_nle);
}

}  // namespace tovimar::api
