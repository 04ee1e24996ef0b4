/*
 * Builds API errors and turns them, or plain JSON values, into HTTP responses. Internal failures
 * enter through map_internal_error, which looks for a known code before falling back to 500. Both
 * kinds of answer end in json_response, so they share one serialisation.
 */
#include "api/error.hpp"

namespace tovimar::api {

ApiError api_bad_request(std::string_view message) {
  return ApiError{std::string(message), std::nullopt, "bad_request", 400};
}

ApiError api_error_for(ErrorCode code) {
  switch (code) {
    case ErrorCode::not_indexed:
      return ApiError{"Nothing is indexed yet. Add a folder first (tovimar_add_folder).", std::nullopt, "not_indexed",
                      409};
    case ErrorCode::reindex_required:
      return ApiError{"The search model changed. Open Tovimar and rebuild the index.", std::nullopt,
                      "reindex_required", 409};
  }
  // Reached by a code without a case above: it answers 500 with its general text.
  return ApiError{std::string(error_text(code)), std::nullopt, "internal", 500};
}

ApiError map_internal_error(Error error) {
  // The code is looked up before the error is moved from below.
  if (auto code = error_code_of(error)) return api_error_for(*code);
  return ApiError{std::move(error), std::nullopt, "internal", 500};
}

std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

http::Response json_response(const json& value, http::bhttp::status status) {
  return http::text_response(status, "application/json", compact_json(value));
}

http::Response api_error_into_response(ApiError error) {
  json body = json::object();
  // Assignment order does not show in the output, since the JSON object sorts its keys: `code`
  // comes before `error`.
  body["error"] = std::move(error.message);
  body["code"] = std::move(error.code);
  if (error.job_id) body["job_id"] = std::move(*error.job_id);
  return json_response(body, static_cast<http::bhttp::status>(error.status));
}

http::Response api_result_into_response(std::expected<json, ApiError> result) {
  if (!result) return api_error_into_response(std::move(result.error()));
  return json_response(*result);
}

}  // namespace tovimar::api
