#pragma once
// How the local API answers: a JSON value with 200, or an ApiError as
// {"code":...,"error":...[,"job_id":...]} under its own status. Every object
// of an answer has its members in ascending byte order of their names.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "net/message.hpp"
#include "util/known_errors.hpp"

namespace tovimar::api {

using json = nlohmann::json;

// 400 `bad_request` with the message.
ApiError api_bad_request(std::string_view message);

// The answer for a failure with a code: a missing library (409 `not_indexed`),
// a changed search model (409 `reindex_required`).
ApiError api_error_for(ErrorCode code);

// A failure: by its code when it is a known one (error_code_of), else 500
// `internal` with its text.
ApiError map_internal_error(Error error);

// The compact JSON text of an answer (invalid UTF-8 in texts is replaced, never thrown on).
std::string compact_json(const json& value);

http::Response json_response(const json& value, http::bhttp::status status = http::bhttp::status::ok);
http::Response api_error_into_response(ApiError error);
http::Response api_result_into_response(std::expected<json, ApiError> result);

}  // namespace tovimar::api
