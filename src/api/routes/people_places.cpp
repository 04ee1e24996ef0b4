/*
 * Registers the read-only routes for people, their clips and places. Each handler awaits one
 * service call and hands the result to list_answer, which wraps the records or maps the error. A
 * route exists only if its service was set when the routes were added.
 */
#include "api/routes/people_places.hpp"

#include <string>
#include <utility>

#include "api/draft.hpp"
#include <fmt/format.h>

#include "api/error.hpp"

namespace tovimar::api {

namespace {

using http::bhttp::verb;
using Answer = boost::asio::awaitable<http::Response>;

// A service's records as {member: [...]}, or its error in the API's error form.
template <class T, class ToJson>
http::Response list_answer(Result<T> records, const char* member, ToJson to_json) {
  if (!records) return api_error_into_response(map_internal_error(std::move(records.error())));
  json answer = json::object();
  answer[member] = json(to_json(*records));
  return json_response(answer);
}

}  // namespace

void add_people_places_routes(http::Router& router, std::shared_ptr<const ApiServices> services) {
  if (services->people)
    router.add(verb::get, "/v1/people", [services](http::Request&) -> Answer {
      auto listing = services->people();
      co_return list_answer(co_await std::move(listing), "people", people_list_json);
    });
  if (services->person_clips)
    router.add(verb::get, "/v1/people/{id}/clips", [services](http::Request& req) -> Answer {
      // Copied out of the request because the 404 message still needs it after the wait.
      std::string id = req.params.at(0);
      auto reading = services->person_clips(id);
      auto clips = co_await std::move(reading);
      // Two levels of result: an outer error is a failed read, and an empty optional is an unknown
      // person. A known person without clips gets a normal answer with an empty list.
      if (clips && !*clips)
        co_return api_error_into_response(ApiError{fmt::format("No person with id {}", id), std::nullopt, "not_found", 404});
      co_return list_answer(clips ? Result<std::vector<Shot>>(std::move(**clips)) : fail(std::move(clips.error())),
                            "results", shots_to_json);
    });
  if (services->places)
    router.add(verb::get, "/v1/places", [services](http::Request&) -> Answer {
      auto listing = services->places();
      co_return list_answer(co_await std::move(listing), "places", place_records_json);
    });
}

}  // namespace tovimar::api
