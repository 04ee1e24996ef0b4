#include "api/routes/sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "api/add_folder.hpp"
#include "api/error.hpp"
#include "library/session.hpp"
#include "library/sources.hpp"
#include "util/blocking.hpp"
#include "util/process.hpp"

namespace tovimar::api {

namespace {

using http::bhttp::verb;
using Answer = asio::awaitable<http::Response>;

Answer list_sources(http::Request&) {
  auto load = [] { return load_sources(); };
  auto folders = co_await run_blocking(load);
  json answer = json::object();
  answer["folders"] = folders;
  co_return json_response(answer);
}

Answer add_source(std::shared_ptr<const ApiServices> services, http::Request& req) {
  auto reading = read_json_body(req, read_path_body);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto check = [&body] { return check_folder_path(body->path); };
  auto folder = co_await run_blocking(check);
  if (!folder) co_return api_error_into_response(api_bad_request(folder.error()));
  auto job = start_add_folder_job(services, *folder);
  if (!job) co_return api_error_into_response(job_busy_error(job.error()));
  json answer = json::object();
  answer["folder"] = *folder;
  answer["job_id"] = *job;
  co_return json_response(answer);
}

// The stored spellings of `key` among the sources (the same folder written with
// trailing separators, "." or ".."), in stored order.
std::vector<std::string> spellings_of(const std::vector<std::string>& sources, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& s : sources)
    if (folder_key(s) == key && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

Answer remove_source(std::shared_ptr<const ApiServices> services, http::Request& req) {
  auto reading = read_json_body(req, read_path_body);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  // An existing folder is known by its canonical path; a gone one (or a file,
  // or a relative text) by its text.
  struct Found {
    std::string folder;
    std::vector<std::string> stored;
    bool in_session = false;
  };
  auto lookup = [&body] {
    Found f;
    auto canonical = check_folder_path(body->path);
    f.folder = folder_key(canonical ? *canonical : body->path);
    f.stored = spellings_of(load_sources(), f.folder);
    // A folder the session still lists (a removal whose session write failed) can be removed again.
    if (auto session = load_session_file()) f.in_session = !spellings_of(session->sources, f.folder).empty();
    return f;
  };
  Found found = co_await run_blocking(lookup);
  const std::string folder = found.folder;
  std::vector<std::string> stored = std::move(found.stored);
  if (stored.empty() && !found.in_session)
    co_return api_error_into_response(
        ApiError{fmt::format("{} is not in the library.", body->path), std::nullopt, "not_found", 404});

  // Every stored spelling goes, so no entry or row of the folder is left behind.
  if (std::find(stored.begin(), stored.end(), folder) == stored.end()) stored.push_back(folder);
  IndexCounts counts;
  for (const auto& spelling : stored) {
    auto purging = services->purge_source(spelling);
    auto purged = co_await std::move(purging);
    if (!purged) co_return api_error_into_response(map_internal_error(purged.error()));
    counts = *purged;
  }

  auto drop = [&folder] {
    return update_session_file([&](std::optional<Session> current) -> std::optional<Session> {
      if (!current) return std::nullopt;  // no session: none is created
      return drop_folder_from_session(*current, folder);
    });
  };
  auto dropped = co_await run_blocking(drop);
  // The purge stands; the caller hears of the failed write, and a removal sent
  // again finishes the session.
  if (!dropped) co_return api_error_into_response(map_internal_error(dropped.error()));

  services->events.emit("library-changed", json(folder));
  json answer = json::object();
  answer["folder"] = folder;
  answer["frames"] = counts.frames;
  answer["videos"] = counts.videos;
  co_return json_response(answer);
}

}  // namespace

BodyResult<PathBody> read_path_body(JsonCursor& c) {
  PathBody b;
  auto st = read_record(c, "PathBody", {{"path", true, [&](JsonCursor& c) { return assign(b.path, read_string(c)); }}});
  if (!st) return std::unexpected(st.error());
  return b;
}

Result<std::string> check_folder_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(fmt::format("Pass an absolute folder path (got {}).", path));
  std::string text(path);
  if (text.find('\0') != std::string::npos) return fail(fmt::format("Folder not found: {}", path));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return fail(fmt::format("Folder not found: {}", path));
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("Not a folder: {}", path));
  return lossy_utf8(resolved.get());
}

void add_source_routes(http::Router& router, std::shared_ptr<const ApiServices> services) {
  router.add(verb::get, "/v1/sources", list_sources);
  router.add(verb::post, "/v1/sources",
             [services](http::Request& req) -> Answer { return add_source(services, req); });
  router.add(verb::delete_, "/v1/sources",
             [services](http::Request& req) -> Answer { return remove_source(services, req); });
}

}  // namespace tovimar::api
