#pragma once
// GET /v1/status: one overview of the application for programs on this machine.
#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/jobs.hpp"
#include "api/services.hpp"

namespace tovimar::api {

// folders, headless, installed_models, jobs {export, index}, library, model_id,
// version. Never fails: each member falls back to its empty value (`library`
// is null when there is nothing to count or counting fails). Without
// `services` there is no library to count.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> api_status(bool headless, const JobRegistry* jobs,
                                                                           const ApiServices* services);

}  // namespace tovimar::api
