/*
 * Answers a library search over HTTP: the body is read into a query and limit, the shared search
 * services run it, and hits and phrases go back as JSON. An unreadable body or a failed search
 * ends the request early with an error response.
 */
#include "api/routes/search.hpp"

#include "api/draft.hpp"
#include "api/error.hpp"
#include "api/search_body.hpp"

namespace tovimar::api {

namespace {

// A query the search rejects is reported as the caller's bad request; any other failure goes
// through the internal error mapping.
ApiError search_failure_error(const LibrarySearchFailure& failure) {
  if (failure.bad_query()) return api_bad_request(failure.message);
  return map_internal_error(failure.message);
}

}  // namespace

void add_search_routes(http::Router& router, std::shared_ptr<const LibrarySearchServices> services) {
  router.add(http::bhttp::verb::post, "/v1/search",
             [services](http::Request& req) -> boost::asio::awaitable<http::Response> {
               auto reading = read_json_body(req, read_search_body);
               auto body = co_await std::move(reading);
               // The error here is already a finished response, while a search failure below must
               // first be turned into one.
               if (!body) co_return std::move(body.error());
               // library_search itself clamps the count to 1..60.
               const std::uint64_t limit = body->limit.value_or(api_search_default_limit);
               auto searching = library_search(*services, std::move(body->query), limit);
               auto found = co_await std::move(searching);
               if (!found) co_return api_error_into_response(search_failure_error(found.error()));
               json answer = json::object();
               answer["results"] = shots_to_json(found->hits);
               answer["terms"] = found->phrases;
               co_return json_response(answer);
             });
}

}  // namespace tovimar::api
