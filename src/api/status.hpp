#pragma once
// GET /v1/status: one overview of the application for programs on this machine.
#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/jobs.hpp"

namespace tovimar::api {

// folders, headless, installed_models, jobs {export, index}, library, model_id,
// version. Never fails: each member falls back to its empty value.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> api_status(bool headless, const JobRegistry* jobs);

}  // namespace tovimar::api
