/*
 * Tracks background jobs in memory and feeds them from progress events. create() admits a job
 * unless one of its kind is running, set_progress() updates it, and finish() records its result or
 * error. One mutex guards the job map, and lookups hand out copies, so a job in hand does not
 * change later. The listeners at the end parse event payloads, drop those of other runs, and pass
 * the rest on as job progress and tray text.
 */
#include "api/jobs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_records.hpp"

namespace tovimar {

namespace {

constexpr auto kKeepFinished = std::chrono::seconds(3600);

}  // namespace

std::string_view job_state_name(JobState s) {
  switch (s) {
    case JobState::running: return "running";
    case JobState::done: return "done";
    default: return "failed";
  }
}

// `result` and `error` are present in every answer, as null when unset.
json job_json(const Job& job) {
  json j = json::object();
  j["id"] = job.id;
  j["kind"] = job.kind;
  j["state"] = job_state_name(job.state);
  j["progress"] = job.progress;
  j["detail"] = job.detail;
  j["result"] = job.result ? *job.result : json(nullptr);
  j["error"] = job.error ? json(*job.error) : json(nullptr);
  return j;
}

// Makes an id from the wall clock's nanoseconds in hex. The caller must hold the mutex, since the
// last value used is shared state. A clock that stands still or steps back cannot repeat an id: if
// the last value was 255 (`jff`) and the clock reads 255 or less, the next is 256 (`j100`).
std::string JobRegistry::make_id() {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(clocks_.wall().time_since_epoch()).count();
  long long nanos = std::max<long long>(since_epoch, 0);
  if (last_id_nanos_ && nanos <= *last_id_nanos_) nanos = *last_id_nanos_ + 1;
  last_id_nanos_ = nanos;
  return fmt::format("j{:x}", nanos);
}

// On refusal the error value is not a message but the id of the job already running, which
// job_busy_error can carry to the client.
std::expected<std::string, std::string> JobRegistry::create(std::string_view kind) {
  auto now = clocks_.monotonic();
  std::lock_guard l(mutex_);
  // Old jobs are cleared here, without a timer. Age is measured on the monotonic clock, so wall
  // clock changes do not affect it. A job exactly 3600 seconds old stays, and one without a finish
  // time is never dropped.
  std::erase_if(jobs_, [&](const auto& entry) {
    const Job& job = entry.second;
    return job.finished && now - *job.finished > kKeepFinished;
  });
  // This check and the insertion below share one lock; otherwise two callers could both find no
  // running job and start the same kind twice.
  for (const auto& [id, job] : jobs_)
    if (job.kind == kind && job.state == JobState::running) return std::unexpected(id);
  Job job;
  job.id = make_id();
  job.kind = std::string(kind);
  std::string id = job.id;
  jobs_.insert_or_assign(id, std::move(job));
  return id;
}

void JobRegistry::set_progress(std::string_view id, double fraction, std::string_view detail) {
  std::lock_guard l(mutex_);
  auto it = jobs_.find(id);
  // An unknown id is ignored without telling the caller.
  if (it == jobs_.end()) return;
  // max/min rather than clamp: a NaN fraction ends up as 0.
  it->second.progress = std::min(1.0, std::max(0.0, fraction > 0 ? fraction : 0.0));
  it->second.detail = std::string(detail);
}

void JobRegistry::finish(std::string_view id, JobOutcome outcome) {
  auto now = clocks_.monotonic();
  std::lock_guard l(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job& job = it->second;
  // The finish time starts the retention period that create() applies.
  job.finished = now;
  if (outcome) {
    job.state = JobState::done;
    job.progress = 1;
    job.result = std::move(*outcome);
  } else {
    // Progress is left where it stood, so a failed job shows how far it got.
    job.state = JobState::failed;
    job.error = std::move(outcome.error());
  }
}

std::optional<Job> JobRegistry::get(std::string_view id) const {
  std::lock_guard l(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::optional<Job> JobRegistry::running_of_kind(std::string_view kind) const {
  std::lock_guard l(mutex_);
  for (const auto& [id, job] : jobs_)
    if (job.kind == kind && job.state == JobState::running) return job;
  return std::nullopt;
}


ApiError job_busy_error(std::string running_id) {
  return ApiError{"Another job of this kind is still running.", std::move(running_id), "busy", 409};
}

std::expected<json, ApiError> api_get_job(const JobRegistry* jobs, std::string_view id) {
  // A null registry gives the same 404 as an unknown id.
  if (auto job = jobs ? jobs->get(id) : std::nullopt) return job_json(*job);
  return std::unexpected(ApiError{fmt::format("No job with id {}", id), std::nullopt, "not_found", 404});
}

namespace {

struct ProgressCounts {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string detail;
};

// Reads a progress payload whose three members are all required; nothing when it does not fit.
std::optional<ProgressCounts> read_progress(const std::string& payload, std::string_view record,
                                            std::vector<std::string_view> fields, std::string_view detail_field) {
  auto parsed = parse_json_text(payload);
  if (!parsed) return std::nullopt;
  RecordReader r(*parsed, record, std::move(fields));
  if (!r.check()) return std::nullopt;
  auto done = r.required<std::uint64_t>("done");
  auto total = r.required<std::uint64_t>("total");
  auto detail = r.required<std::string>(detail_field);
  if (!done || !total || !detail) return std::nullopt;
  return ProgressCounts{*done, *total, std::move(*detail)};
}

// A total of 0 gives 0 and avoids dividing by zero; 3 of 4 gives 0.75. A count above the total
// gives more than 1, which set_progress() caps.
double fraction_of(const ProgressCounts& c) {
  return c.total == 0 ? 0.0 : static_cast<double>(c.done) / static_cast<double>(c.total);
}

// Whether a payload belongs to the run: always without a run id, else when its
// `field` holds that id.
bool of_run(const std::string& payload, std::string_view field, const std::optional<std::string>& run_id) {
  if (!run_id) return true;
  auto parsed = parse_json_text(payload);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find(field);
  // The types must match as well: a numeric 7 does not equal the run id "7".
  return it != parsed->end() && *it == json(*run_id);
}

}  // namespace

std::function<void(const std::string&)> index_progress_listener(const JobEvents& events, std::string job_id,
                                                                std::optional<std::string> run_id) {
  return [jobs = events.jobs, tray = events.tray_status, job_id = std::move(job_id),
          run_id = std::move(run_id)](const std::string& payload) {
    // Filtering comes first, so another run's events reach neither the job nor the tray.
    if (!of_run(payload, "run_id", run_id)) return;
    auto counts = read_progress(payload, "IndexProgressEvt", {"total", "done", "file"}, "file");
    if (!counts) return;
    // Without a registry the tray text is still updated.
    if (jobs) jobs->set_progress(job_id, fraction_of(*counts), counts->detail);
    tray(counts->total == 0 ? std::string("Preparing…") : fmt::format("Indexing {}/{}", counts->done, counts->total));
  };
}

std::function<void(const std::string&)> export_progress_listener(const JobEvents& events, std::string job_id,
                                                                 std::optional<std::string> render_id) {
  return [jobs = events.jobs, tray = events.tray_status, job_id = std::move(job_id),
          render_id = std::move(render_id)](const std::string& payload) {
    if (!of_run(payload, "render_id", render_id)) return;
    auto counts = read_progress(payload, "ExportProgressEvt", {"stage", "done", "total"}, "stage");
    if (!counts) return;
    // The fraction serves both outputs: 3 of 4 stores 0.75 in the job and shows "Exporting 75%" in
    // the tray, while the stage becomes the job's detail.
    double fraction = fraction_of(*counts);
    if (jobs) jobs->set_progress(job_id, fraction, counts->detail);
    tray(fmt::format("Exporting {:.0f}%", fraction * 100));
  };
}

}  // namespace tovimar
