#pragma once
// Adding a folder from outside the window (POST /v1/sources, the status-bar
// menu's "Add Folder…"): one background `index` job around the library's
// add-folder operation (`ApiServices::add_folder`), the job's progress
// following its own indexing run.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/services.hpp"

namespace tovimar::api {

// Registers the job and starts it. The new job's id, or (as the error) the id
// of the `index` job that is still running; then nothing is started.
std::expected<std::string, std::string> start_add_folder_job(std::shared_ptr<const ApiServices> services,
                                                             std::string folder);

// The job itself: ends the job in the registry, done with {files, folder,
// frames, videos} or failed with its error text (also logged).
boost::asio::awaitable<void> add_folder_job(std::shared_ptr<const ApiServices> services, std::string folder,
                                            std::string job_id);

}  // namespace tovimar::api
